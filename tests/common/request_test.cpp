/*
 * Checks how requests are built and which header values pass, without sending anything. NewRequest
 * fills a Request owned by the caller and returns any error, AttachBearerHeader then sets the
 * authorization field on it, and CheckHeaderValues judges the values as a separate, later step.
 */
#include <gtest/gtest.h>

#include <string>

#include "call_fixture.hpp"
#include "common/client.hpp"
#include "common/request.hpp"
#include "text/quote.hpp"

namespace common {
namespace {

// The error is only the tail of the expected message; the test puts "parse" and the quoted URL
// before it.
struct AddressCase {
  std::string address;
  std::string error;  // empty: the request is built
};

// A client joins host and port with ":" and checks the address once; its
// requests fail or not as the address alone does.
TEST(NewRequest, BuildsOnlyFromAddressesThatMakeAValidURL) {
  const AddressCase cases[] = {
      {"127.0.0.1:9601", ""},
      {"mgmt.example:443", ""},
      {"[::1]:9601", ""},
      {"[fe80::1%25eth0]:9601", ""},
      {"user:pw@host:1", ""},
      {"host:", ""},  // an empty port is no parse error
      {":1", ""},     // nor an empty host; that fails when sent
      {"127.0.0.1:abc", R"(invalid port ":abc" after host)"},
      {"127.0.0.1:80a", R"(invalid port ":80a" after host)"},
      {"127.0.0.1:65535", ""},
      // A port past 65535 would wrap around to another port.
      {"127.0.0.1:65536", R"(invalid port ":65536" after host)"},
      {"127.0.0.1:107619", R"(invalid port ":107619" after host)"},
      {"[::1]:65536", R"(invalid port ":65536" after host)"},
      {"[::1]:x", R"(invalid port ":x" after host)"},
      {"[::1", "missing ']' in host"},
      {"my host:1", R"(invalid character " " in host name)"},
      {"h{x}:1", R"(invalid character "{" in host name)"},
      {"h%zz:1", R"(invalid URL escape "%zz")"},
      {"h%4:", R"(invalid URL escape "%4:")"},
      {"h%41:1", R"(invalid URL escape "%41")"},  // escapes in a host stand for non-ASCII only
      {"h\n:1", "control character in URL"},
      {"us er@h:1", R"(invalid character in the user part before "@")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A failed ASSERT here leaves only the lambda, so the remaining addresses are still tried.
    auto expect = [&c](const sys::MaybeError& error, const Request& request) {
      if (c.error.empty()) {
        ASSERT_FALSE(error) << error->text;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "https://" + c.address + "/cluster/monitor");
        EXPECT_EQ(request.body, "{}");
        EXPECT_TRUE(request.header.empty());
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, "parse " + text::Quote("https://" + c.address + "/cluster/monitor") +
                                   ": " + c.error);
      }
    };
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:9601" gives "[::1]" and "9601".
    // For "[::1" it gives "[:" and "1", which the client joins back into the same text. Each case
    // therefore needs at least one colon.
    const std::size_t colon = c.address.rfind(':');
    ASSERT_NE(colon, std::string::npos);
    const Client client(
        testpeer::Engine(),
        testpeer::Settings(c.address.substr(0, colon), c.address.substr(colon + 1), "", true));
    Request fromClient;
    // A header left from earlier use must be gone after a successful build, which the empty-header
    // check in expect proves.
    fromClient.SetHeader("X-Earlier", "1");
    // The request is passed by reference and NewRequest runs before the body of expect, so expect
    // sees the filled request.
    expect(client.NewRequest("/cluster/monitor", "{}", fromClient), fromClient);
  }
}

TEST(BearerHeader, EmptyTokenSetsNothingAndNullRequestIsIgnored) {
  Request request;
  AttachBearerHeader(&request, "");
  EXPECT_TRUE(request.header.empty());
  // There is nothing to assert here: the call passes by returning.
  AttachBearerHeader(nullptr, "t");

  const Client client(testpeer::Engine(), testpeer::Settings("h", "1", "", true));
  AttachBearerHeader(&request, client.BearerToken);
  EXPECT_TRUE(request.header.empty());
}

TEST(BearerHeader, TokenIsSentUnchangedAndReplacesAnEarlierValue) {
  Request request;
  // The lower-case name matters: were field names compared by case, the header would end up with
  // two entries instead of one.
  request.SetHeader("authorization", "Basic old");
  AttachBearerHeader(&request, " a\tb=c ");
  ASSERT_EQ(request.header.size(), 1u);
  // Two spaces follow "Bearer": the separator and the token's own leading space, which is not
  // trimmed.
  EXPECT_EQ(request.header.front().second, "Bearer  a\tb=c ");

  const Client client(testpeer::Engine(), testpeer::Settings("h", "1", "client-token", true));
  AttachBearerHeader(&request, client.BearerToken);
  ASSERT_EQ(request.header.size(), 1u);
  EXPECT_EQ(request.header.front().second, "Bearer client-token");
}

TEST(CheckHeaderValues, RefusesControlCharactersOtherThanTab) {
  struct Case {
    std::string value;
    bool refused;
  };
  // The values sit at the edges of the refused range: 0x1f is the last control character before
  // the space and 0x7f is DEL, while UTF-8 bytes above it pass. The NUL case gives its length, 10,
  // because a plain literal would end at the NUL and become the acceptable "Bearer a".
  const Case cases[] = {
      {"Bearer abc", false}, {"Bearer a\tb", false}, {"Bearer \xc3\xa9t\xc3\xa9", false},
      {"Bearer a\nb", true}, {"Bearer a\r", true},   {std::string("Bearer a\0b", 10), true},
      {"Bearer \x1f", true}, {"Bearer \x7f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Client client(testpeer::Engine(), testpeer::Settings("h", "1", "", true));
    Request request;
    ASSERT_FALSE(client.NewRequest("/p", "", request));
    request.SetHeader("Authorization", c.value);
    sys::MaybeError error = CheckHeaderValues(request);
    ASSERT_EQ(error.has_value(), c.refused);
    // The message names the URL and the field but leaves out the value, which may hold a token.
    if (error) {
      EXPECT_EQ(
          error->text,
          R"(Post "https://h:1/p": control character in the value of header field "Authorization")");
    }
  }
}

}  // namespace
}  // namespace common
