/*
 * Feeds malformed bodies to json::Decode and compares the error text of the first fault. The table
 * gives body and text, and the single test body decodes each row into a Cluster. The key "a"
 * belongs to no Cluster field, so the faults inside its value are found by checking the syntax,
 * not by filling the record.
 */
#include <gtest/gtest.h>

#include <string>

#include "collector/cluster.hpp"
#include "json/json.hpp"

namespace {

struct SyntaxCase {
  std::string body;
  std::string error;
};

class SyntaxErrorText : public testing::TestWithParam<SyntaxCase> {};

// The description of the first fault in bodies that are not JSON.
TEST_P(SyntaxErrorText, NamesTheFirstFault) {
  collector::Cluster out;
  const auto err = json::Decode(GetParam().body, out);
  // Stops the test if the body was accepted, because the next line dereferences the error.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, SyntaxErrorText,
    testing::Values(
        SyntaxCase{R"({"a" 1})", "invalid character '1' after object key"},
        SyntaxCase{R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        SyntaxCase{R"({"a":[1 2]})", "invalid character '2' after array element"},
        SyntaxCase{R"({,})", "invalid character ',' looking for beginning of object key string"},
        SyntaxCase{R"({"a":1,})",
                   "invalid character '}' looking for beginning of object key string"},
        SyntaxCase{R"({'a':1})",
                   R"(invalid character '\'' looking for beginning of object key string)"},
        SyntaxCase{R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
        SyntaxCase{R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
        SyntaxCase{R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')"},
        SyntaxCase{R"({"a":fx})", "invalid character 'x' in literal false (expecting 'a')"},
        SyntaxCase{R"({"a":-x})", "invalid character 'x' in numeric literal"},
        SyntaxCase{R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
        SyntaxCase{R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
        SyntaxCase{R"({"a":01})", "invalid character '1' after object key:value pair"},
        SyntaxCase{R"({"a":+1})", "invalid character '+' looking for beginning of value"},
        SyntaxCase{"{\"a\":\"x\x01\"}", R"(invalid character '\x01' in string literal)"},
        SyntaxCase{"{\"a\":\"x\ny\"}", R"(invalid character '\n' in string literal)"},
        SyntaxCase{R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        SyntaxCase{R"({"a":"\u12x4"})",
                   R"(invalid character 'x' in \u hexadecimal character escape)"},
        SyntaxCase{"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        SyntaxCase{"{\"a\":1}\x80", R"(invalid character '\u0080' after top-level value)"},
        SyntaxCase{R"({"a":1)", "unexpected end of JSON input"},
        SyntaxCase{R"({"a":-)", "unexpected end of JSON input"},
        SyntaxCase{R"({"a":"\u12)", "unexpected end of JSON input"}));

}  // namespace
