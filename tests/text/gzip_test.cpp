// The gzip form of a reply body: one member for small bodies, several
// members compressed side by side for large ones, always the same bytes back.
#include "text/gzip.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Every member of a gzip stream, decompressed and joined, and how many there were.
struct Inflated {
  std::string bytes;
  int members = 0;
  bool ok = true;
};

Inflated InflateAllMembers(const std::string& stream, std::size_t originalSize) {
  Inflated out;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string_view rest(stream);
  std::string buffer(originalSize, '\0');
  while (!rest.empty()) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const auto result = libdeflate_gzip_decompress_ex(d, rest.data(), rest.size(), buffer.data(),
                                                      buffer.size(), &consumed, &produced);
    if (result != LIBDEFLATE_SUCCESS) {
      out.ok = false;
      break;
    }
    out.bytes.append(buffer.data(), produced);
    ++out.members;
    rest.remove_prefix(consumed);
  }
  libdeflate_free_decompressor(d);
  return out;
}

// Bytes that do not compress: each member comes out larger than its input.
std::string RandomBytes(std::size_t bytes) {
  std::mt19937_64 random(11);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Exposition-like text: repetitive, with numbers that differ.
std::string SampleText(std::size_t bytes) {
  std::mt19937_64 random(7);
  std::string text;
  while (text.size() < bytes) {
    text += "quarvel_exporter_link_speed{queueName=\"queue-" + std::to_string(random() % 1000) +
            "\"} " + std::to_string(random() % 100000) + "\n";
  }
  text.resize(bytes);
  return text;
}

TEST(Gzip, SameBytesBackWhateverTheSize) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool severalMembers;
    bool incompressible = false;
  } const cases[] = {
      {"empty", 0, false},
      {"small reply", 5000, false},
      {"just under two pieces", (std::size_t{2} << 20) - 1, false},
      {"two pieces", std::size_t{2} << 20, true},
      {"large reply with an uneven last piece", (std::size_t{19} << 20) + 12345, true},
      {"small bytes that do not compress", 5000, false, true},
      {"pieces that do not compress", std::size_t{3} << 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = c.incompressible ? RandomBytes(c.bytes) : SampleText(c.bytes);
    std::string body = original;
    ASSERT_TRUE(text::GzipInPlace(body));
    ASSERT_GE(body.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
    const Inflated inflated = InflateAllMembers(body, c.bytes + 1);
    ASSERT_TRUE(inflated.ok);
    EXPECT_EQ(inflated.bytes, original);
    if (c.severalMembers) {
      EXPECT_GT(inflated.members, 1);
    } else {
      EXPECT_EQ(inflated.members, 1);
    }
  }
}

}  // namespace
