#include "collector/license.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

std::uint32_t hashLicenseType(std::string_view licenseType) {
  constexpr std::uint32_t kOffsetBasis = 2166136261u;
  constexpr std::uint32_t kPrime = 16777619u;
  std::uint32_t hash = kOffsetBasis;
  for (const char c : licenseType) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') {
      byte = static_cast<unsigned char>(byte - 'A' + 'a');
    } else if (byte >= 0xC0) {
      byte = 0xC3;  // lead byte of U+00C0..U+00FF, where the lower-cased Latin-1 letters lie
    } else if (byte >= 0x80) {
      byte = 0xC2;  // lead byte of U+0080..U+00BF
    }
    hash ^= byte;
    hash *= kPrime;
  }
  return hash;
}

namespace {

// Reads the expiry text left to right; every step either consumes what it
// expects or reports a mismatch, so one failed form leaves nothing behind.
class ExpiryReader {
 public:
  explicit ExpiryReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Take(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Digits(int count, int& out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!IsDigitAt(pos_ + i)) return false;
      value = value * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  // One digit, or two when a second follows.
  bool OneOrTwoDigits(int& out) { return Digits(IsDigitAt(pos_ + 1) ? 2 : 1, out); }

  // A fraction of a second needs at least one digit after its point or comma.
  void SkipFraction() {
    if (pos_ + 1 < text_.size() && (text_[pos_] == '.' || text_[pos_] == ',') &&
        IsDigitAt(pos_ + 1)) {
      pos_ += 2;
      while (IsDigitAt(pos_)) ++pos_;
    }
  }

 private:
  bool IsDigitAt(std::size_t i) const {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t offsetSeconds = 0;  // east of UTC

  bool InRange() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 &&
           minute <= 59 && second <= 59;
  }

  // The fraction of a second is never kept: it only ever adds to the whole
  // second, so dropping it counts down to the earlier second before 1970 too.
  std::int64_t UnixSeconds() const {
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
           offsetSeconds;
  }
};

bool ReadDate(ExpiryReader& in, CivilTime& t) {
  return in.Digits(4, t.year) && in.Take('-') && in.Digits(2, t.month) && in.Take('-') &&
         in.Digits(2, t.day);
}

bool ReadTime(ExpiryReader& in, CivilTime& t) {
  if (!(in.OneOrTwoDigits(t.hour) && in.Take(':') && in.Digits(2, t.minute) && in.Take(':') &&
        in.Digits(2, t.second))) {
    return false;
  }
  in.SkipFraction();
  return true;
}

// "Z", or a signed hh:mm offset. Only the date and the time are range-checked:
// any two digits of hours and of minutes are applied as written.
bool ReadZone(ExpiryReader& in, CivilTime& t) {
  if (in.Take('Z')) return true;
  int sign = 0;
  if (in.Take('+')) {
    sign = 1;
  } else if (in.Take('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0, minutes = 0;
  if (!(in.Digits(2, hours) && in.Take(':') && in.Digits(2, minutes))) return false;
  t.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

enum class ExpiryForm { kZonedT, kSpace, kPlainT, kCompact };

std::optional<std::int64_t> ParseForm(std::string_view text, ExpiryForm form) {
  ExpiryReader in(text);
  CivilTime t;
  bool ok = false;
  switch (form) {
    case ExpiryForm::kZonedT:
      ok = ReadDate(in, t) && in.Take('T') && ReadTime(in, t) && ReadZone(in, t);
      break;
    case ExpiryForm::kSpace:
      ok = ReadDate(in, t) && in.Take(' ') && ReadTime(in, t);
      break;
    case ExpiryForm::kPlainT:
      ok = ReadDate(in, t) && in.Take('T') && ReadTime(in, t);
      break;
    case ExpiryForm::kCompact:
      ok = in.Digits(4, t.year) && in.Digits(2, t.month) && in.Digits(2, t.day);
      break;
  }
  if (!ok || !in.AtEnd() || !t.InRange()) return std::nullopt;
  return t.UnixSeconds();
}

}  // namespace

std::int64_t ParseExpiryTime(std::string_view expiryTime) {
  if (expiryTime.empty()) return 0;
  for (ExpiryForm form :
       {ExpiryForm::kZonedT, ExpiryForm::kSpace, ExpiryForm::kPlainT, ExpiryForm::kCompact}) {
    if (auto seconds = ParseForm(expiryTime, form)) return *seconds;
  }
  return 0;
}

ReplyOutcome LicenseGetInfoData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr warning = NewGaugeDesc("license_warning");
  static const metrics::DescPtr expiry =
      NewGaugeDescNoted("license_expiry_timestamp_seconds", "Unix seconds, 0 if unparsed");
  static const metrics::DescPtr type =
      NewGaugeDescNoted("license_type_info", "FNV-1a 32-bit hash of LicenseType", {"license_type"});
  return HandleRecordReply<LicenseGetInfo>(
      replyBody, context, [](const LicenseGetInfo& reply, metrics::MetricSink& out) {
        const DataLicenseGetInfo& licence = reply.Data;
        SendGauge(out, warning, static_cast<double>(licence.Warning));
        SendGauge(out, expiry, static_cast<double>(ParseExpiryTime(licence.ExpiryTime)));
        SendGauge(out, type, hashLicenseType(licence.LicenseType), {licence.LicenseType});
      });
}

}  // namespace collector
