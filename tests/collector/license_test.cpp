/*
 * Checks the parsing of license expiry times, the hash of license type texts, and the gauges built
 * from both. The parser and the hash are first called directly over tables of inputs; the reply
 * tests then pass whole bodies through the table's handler and compare the samples in the order
 * sent. Unparsed times give 0, and the hash folds its input before applying FNV-1a, so different
 * texts can share a value.
 */
#include "collector/license.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ExpiryCase {
  std::string text;
  std::int64_t seconds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExpiryCase.
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryTest, UnixSeconds) { EXPECT_EQ(ParseExpiryTime(GetParam().text), GetParam().seconds); }

// Text without an offset is read as UTC, and an offset is subtracted: 23:59:59+08:00 is 15:59:59
// UTC, and +99:99 takes off 99 * 3600 + 99 * 60 = 362340 s. Fractions are cut to the earlier
// second, so .999 does not round up and half a second before 1970 gives -1.
INSTANTIATE_TEST_SUITE_P(Forms, ExpiryTest,
                         ::testing::Values(ExpiryCase{"2025-12-31T23:59:59+08:00", 1767196799},
                                           ExpiryCase{"2025-12-31T10:29:59-05:30", 1767196799},
                                           ExpiryCase{"2025-12-31T15:59:59Z", 1767196799},
                                           // Offsets are applied as written, unchecked.
                                           ExpiryCase{"2025-12-31T23:59:59+99:99", 1766863259},
                                           ExpiryCase{"2025-12-31T23:59:59+23:59", 1767139259},
                                           ExpiryCase{"2025-12-31T23:59:59-00:00", 1767225599},
                                           ExpiryCase{"2025-12-31 15:59:59", 1767196799},
                                           ExpiryCase{"2025-12-31T15:59:59", 1767196799},
                                           ExpiryCase{"20251231", 1767139200},
                                           ExpiryCase{"2025-12-31T15:59:59.999Z", 1767196799},
                                           ExpiryCase{"2025-12-31 15:59:59,5", 1767196799},
                                           ExpiryCase{"2025-12-31 7:00:00", 1767164400},
                                           ExpiryCase{"2024-02-29 00:00:00", 1709164800},
                                           ExpiryCase{"1969-12-31T23:59:59.5Z", -1},
                                           ExpiryCase{"1900-01-01T00:00:00Z", -2208988800}));

// The whole text must match one form, so a blank at either end fails. Dates are checked against
// the calendar: 2025-02-29 is refused, while 2024-02-29 above is accepted. An offset needs its
// colon, and a decimal point needs a digit after it.
INSTANTIATE_TEST_SUITE_P(
    Unparsed, ExpiryTest,
    ::testing::Values(ExpiryCase{"", 0}, ExpiryCase{"2025/12/31", 0},
                      ExpiryCase{"2025-02-30 00:00:00", 0}, ExpiryCase{"2025-02-29", 0},
                      ExpiryCase{"2025-12-31 24:00:00", 0}, ExpiryCase{"2025-12-31 23:60:00", 0},
                      ExpiryCase{"2025-12-31 23:59:60", 0}, ExpiryCase{"2025-13-01 00:00:00", 0},
                      ExpiryCase{"20251301", 0}, ExpiryCase{"2025123", 0},
                      ExpiryCase{" 2025-12-31 15:59:59", 0}, ExpiryCase{"2025-12-31 15:59:59 ", 0},
                      ExpiryCase{"2025-12-31 15:59:59Z", 0}, ExpiryCase{"2025-12-31T15:59:59.Z", 0},
                      ExpiryCase{"2025-12-31T15:59:59+0800", 0},
                      ExpiryCase{"2025-12-31T15:59:59z", 0}, ExpiryCase{"2025-12-31T15:5:59Z", 0},
                      ExpiryCase{"2025-12-31 123:00:00", 0}));

struct HashCase {
  std::string text;
  std::uint32_t hash;
};

class LicenseHashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(LicenseHashTest, Value) { EXPECT_EQ(hashLicenseType(GetParam().text), GetParam().hash); }

// FNV-1a of the bytes actually hashed, written out independently of the folding.
std::uint32_t fnv1a(std::initializer_list<unsigned char> bytes) {
  // The 32-bit offset basis; with no bytes to hash it is the result, as for the empty text below.
  // Unsigned multiplication wraps modulo 2^32, which the algorithm relies on.
  std::uint32_t h = 2166136261u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// ASCII capitals are folded to lower case, while '@' and '[', which stand just outside A to Z,
// stay as they are. In the two-byte characters the second byte is hashed as C2 whether it was A9
// or 89, so both give one hash.
INSTANTIATE_TEST_SUITE_P(Texts, LicenseHashTest,
                         ::testing::Values(HashCase{"", 2166136261u}, HashCase{"abc", 440920331u},
                                           HashCase{"ABC", 440920331u},
                                           HashCase{"\xC3\xA9", fnv1a({0xC3, 0xC2})},
                                           HashCase{"\xC3\x89", fnv1a({0xC3, 0xC2})},
                                           HashCase{"A-Z@[", fnv1a({'a', '-', 'z', '@', '['})}));

TEST(LicenseHash, ThreeByteCharactersOfEqualCountCollide) {
  // "正式" and "试用": two characters of three bytes each.
  EXPECT_EQ(hashLicenseType("\xE6\xAD\xA3\xE5\xBC\x8F"),
            hashLicenseType("\xE8\xAF\x95\xE7\x94\xA8"));
  // The lead byte E6 is hashed as C3 and the two bytes after it as C2.
  EXPECT_EQ(hashLicenseType("\xE6\xAD\xA3"), fnv1a({0xC3, 0xC2, 0xC2}));
}

TEST_F(ReplyTest, LicenseGauges) {
  EXPECT_EQ(Handle("LicenseGetInfoData", Ok(R"({"version":"3.1","licenseType":"ABC","warning":2,)"
                                            R"("expiryTime":"2025-12-31T15:59:59Z"})")),
            std::nullopt);
  EXPECT_THAT(sink.Lines(),
              ElementsAre("quarvel_exporter_license_warning 2",
                          "quarvel_exporter_license_expiry_timestamp_seconds 1767196799",
                          "quarvel_exporter_license_type_info{license_type=ABC} 440920331"));
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[1].desc->help,
            "Gauge metric with license_expiry_timestamp_seconds (Unix seconds, 0 if unparsed)");
  EXPECT_EQ(sink.samples[2].desc->help,
            "Gauge metric with license_type_info (FNV-1a 32-bit hash of LicenseType)");
}

// Missing fields count as 0 or empty text: the expiry is unparsed and the hash is that of no
// bytes.
TEST_F(ReplyTest, LicenseWithoutDataStillSendsItsGauges) {
  EXPECT_EQ(Handle("LicenseGetInfoData", Ok("{}")), std::nullopt);
  EXPECT_THAT(sink.Lines(),
              ElementsAre("quarvel_exporter_license_warning 0",
                          "quarvel_exporter_license_expiry_timestamp_seconds 0",
                          "quarvel_exporter_license_type_info{license_type=} 2166136261"));
}

// The handler reports no error for a reply without the success text; it sends no samples and, even
// at debug level, logs nothing.
TEST_F(ReplyTest, LicenseWithAnotherMessageSendsNothing) {
  EXPECT_EQ(
      Handle("LicenseGetInfoData", R"({"msg":"expired","data":{"licenseType":"x","warning":1}})"),
      std::nullopt);
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
}  // namespace collector::testing
