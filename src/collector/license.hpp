#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collector/reply.hpp"
#include "collector/reply_context.hpp"
#include "json/json.hpp"
#include "sys/error.hpp"

namespace collector {

struct DataLicenseGetInfo {
  std::string Version;
  std::string LicenseType;
  std::int64_t Warning = 0;
  std::string ExpiryTime;
};

using LicenseGetInfo = Reply<"LicenseGetInfo", DataLicenseGetInfo>;

}  // namespace collector

template <>
struct json::Fields<collector::DataLicenseGetInfo> {
  using R = collector::DataLicenseGetInfo;
  static constexpr std::string_view name = "collector.DataLicenseGetInfo";
  static constexpr auto list =
      std::tuple{json::Field("version", &R::Version), json::Field("licenseType", &R::LicenseType),
                 json::Field("warning", &R::Warning), json::Field("expiryTime", &R::ExpiryTime)};
};

namespace collector {

// The licence info: the licence status the cluster reports about itself.
ReplyOutcome LicenseGetInfoData(std::string_view replyBody, ReplyContext& context);

// The licence type as a number, so it can be a gauge value: 32-bit FNV-1a over
// the text's bytes, each byte taken as a code point of its own and lower-cased,
// hashing the first byte of that character's UTF-8 form. ASCII letters fold to
// lower case; every byte from 0x80 up hashes as 0xC2 or 0xC3.
std::uint32_t hashLicenseType(std::string_view licenseType);

// The licence expiry as Unix seconds, counted down to the earlier whole second.
// Accepted forms, tried in order, each over the whole text:
//   2006-01-02T15:04:05Z / 2006-01-02T15:04:05+07:00   (offset applied, never range-checked)
//   2006-01-02 15:04:05                                (UTC)
//   2006-01-02T15:04:05                                (UTC)
//   20060102                                           (midnight UTC)
// The hour may have one digit; the seconds may carry a fraction after "." or ",".
// Anything else, out-of-range fields and days a month lacks give 0.
std::int64_t ParseExpiryTime(std::string_view expiryTime);

}  // namespace collector
