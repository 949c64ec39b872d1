/*
 * Pins the one-line text of a system error: the step, the path, then the system's message with its
 * first letter lowered unless a second capital follows.
 */
#include "sys/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace sys {
namespace {

// "A" has no second letter to look at and is still lowered, and an empty message must come back
// empty.
TEST(LowerFirstLetter, LowersTheFirstLetterUnlessTheSecondIsACapitalToo) {
  const struct {
    std::string message;
    std::string lowered;
  } cases[] = {
      {"Permission denied", "permission denied"},
      {"RPC struct is bad", "RPC struct is bad"},
      {"EOF", "EOF"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerFirstLetter(c.message), c.lowered) << c.message;
}

TEST(SystemErrorText, NamesTheStepThePathAndTheLoweredMessage) {
  EXPECT_EQ(SystemErrorText("open", "/var/log/x", ENOENT),
            "open /var/log/x: no such file or directory");
  EXPECT_EQ(SystemErrorText("write", "/dev/stderr", EIO), "write /dev/stderr: input/output error");
}

}  // namespace
}  // namespace sys
