// Reading the bearer token from a file.
#include "app/token_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

namespace {

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qe-token-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Also runs when a fatal assertion has cut the test short, so no token files stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call overwrites the same file, so a path from an earlier call leads to the newest
  // content. Binary mode keeps the bytes as given, and the file is closed before the path is
  // returned.
  std::string Write(const std::string& content) {
    const std::string path = (dir_ / "token").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(TokenFile, ContentWithOneTrailingNewlineRemoved) {
  // A carriage return before the last newline goes with it, while other blanks and an earlier
  // newline belong to the token. The literal with the control character is split because "\x01b"
  // would be read as one character, 0x1b.
  struct Case {
    const char* name;
    std::string content;
    std::string token;
  } const cases[] = {
      {"no newline", "s3cret", "s3cret"},
      {"one newline", "s3cret\n", "s3cret"},
      {"carriage return and newline", "s3cret\r\n", "s3cret"},
      {"only the last of two newlines", "s3cret\n\n", "s3cret\n"},
      {"blanks stay", " s3cret \n", " s3cret "},
      // Refused when a call would send it, as the same token given inline.
      {"control character stays",
       "a\x01"
       "b\n",
       "a\x01"
       "b"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    const sys::Result<std::string> read = app::ReadBearerTokenFile(Write(c.content));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.name;
    EXPECT_EQ(std::get<std::string>(read), c.token) << c.name;
  }
}

TEST_F(TokenFile, UnreadableFilesAreErrors) {
  const std::string missing = (dir_ / "missing").string();
  // One byte over the limit of 65536, the smallest size that is refused.
  const std::string large = Write(std::string(app::kMaxTokenFileBytes + 1, 'x'));
  struct Case {
    std::string path;
    std::string error;
  } const cases[] = {
      {missing, "-bearer-token-file: open " + missing + ": no such file or directory"},
      {dir_.string(), "-bearer-token-file: read " + dir_.string() + ": is a directory"},
      {large, "-bearer-token-file: read " + large + ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const sys::Result<std::string> read = app::ReadBearerTokenFile(c.path);
    ASSERT_TRUE(std::holds_alternative<sys::Error>(read)) << c.path;
    // Compared in full: a missing file fails at "open", while a directory can be opened and fails
    // only at "read".
    EXPECT_EQ(std::get<sys::Error>(read).text, c.error);
  }
}

}  // namespace
