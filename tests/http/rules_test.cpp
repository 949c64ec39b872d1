// The pure rules of the server: path cleaning and escaping, routing decisions,
// content sniffing, dates and listen addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/listen_address.hpp"
#include "http/serve_mux.hpp"
#include "http/url_path.hpp"

namespace {

using namespace http::detail;

// A ".." at the root is dropped, so "/../../metrics" becomes "/metrics". The closing slash
// survives only if the input itself ends in one: "/a/b/../" gives "/a/", while "/a/b/.." gives
// "/a". Dots count only as whole segments, so "/..." and "/.hidden/..x" stay as they are.
TEST(CleanPath, MatchesTheLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] :
       {Case{"", "/"}, Case{"/", "/"}, Case{"metrics", "/metrics"}, Case{"//metrics", "/metrics"},
        Case{"/a/../metrics", "/metrics"}, Case{"/../../metrics", "/metrics"},
        Case{"/./metrics/.", "/metrics"}, Case{"/metrics/./", "/metrics/"},
        Case{"/a//b///", "/a/b/"}, Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"}, Case{"/..", "/"},
        Case{"/...", "/..."}, Case{"/.hidden/..x", "/.hidden/..x"}, Case{"*", "/*"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

TEST(PercentDecodePath, DecodesAndRejectsMalformedEscapes) {
  EXPECT_EQ(PercentDecodePath("/metr%69cs"), "/metrics");
  // A plus sign stays a plus, since turning it into a space belongs to query strings, and an
  // escaped slash comes out as an ordinary one.
  EXPECT_EQ(PercentDecodePath("/a%2Fb+c%20"), "/a/b+c ");
  EXPECT_EQ(PercentDecodePath("/%e2%82%ac"), "/\xe2\x82\xac");
  // An escape needs two hex digits right after its percent sign. In "/%%41" the second percent
  // sits where a digit must be, so the whole path is refused although "%41" alone would decode.
  for (const char* bad : {"/%", "/%6", "/%zz", "/a%g1", "/%%41"}) {
    EXPECT_FALSE(PercentDecodePath(bad).has_value()) << bad;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e\"'!"), "/a%20b%3Fc%23d%25e%22%27%21");
  // Escaping works byte by byte with upper-case hex digits, so one three-byte UTF-8 character
  // becomes three escapes.
  EXPECT_EQ(EscapePath("/\xe2\x82\xac"), "/%E2%82%AC");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
}

// A mux whose handlers answer with their own pattern, to show which one won.
http::ServeMux namedMux(std::initializer_list<const char*> patterns) {
  http::ServeMux mux;
  for (const char* pattern : patterns) {
    // The handler keeps its own copy of the pattern and ignores its request, so callers may pass
    // it an empty one.
    mux.Handle(pattern, [name = std::string(pattern)](const http::Request&) {
      return http::Response{200, {}, name};
    });
  }
  return mux;
}

// The path is taken as already decoded: a space goes in as a space, and only a Location header
// shows it as "%20".
http::Request request(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  return r;
}

TEST(ServeMux, PicksTheLongestPatternOrRedirects) {
  const auto mux = namedMux({"/", "/metrics", "/files/", "/files/deep/"});
  struct Case {
    const char* path;
    const char* query;
    const char* served;    // pattern expected to answer, or empty
    const char* location;  // redirect expected instead
  };
  // A pattern without a closing slash matches exactly, so "/metrics/" falls through to "/". One
  // with a closing slash covers everything below it, and its bare name redirects: "/files/deep"
  // goes to "/files/deep/" even though "/files/" matches it too. "//files" gets both corrections,
  // cleaning and slash, in a single redirect.
  for (auto c :
       {Case{"/metrics", "", "/metrics", ""}, Case{"/metrics/", "", "/", ""},
        Case{"/metrics.txt", "", "/", ""}, Case{"/anything/at/all", "", "/", ""},
        Case{"/files/", "", "/files/", ""}, Case{"/files/x", "", "/files/", ""},
        Case{"/files/deep/x/y", "", "/files/deep/", ""}, Case{"/files", "q=1", "", "/files/?q=1"},
        Case{"/files/deep", "", "", "/files/deep/"}, Case{"//files", "", "", "/files/"},
        Case{"//metrics", "", "", "/metrics"}, Case{"/a/../metrics", "x=1&y", "", "/metrics?x=1&y"},
        Case{"/x/./a b", "", "", "/x/a%20b"}}) {
    auto route = mux.Find(request("GET", c.path, c.query));
    if (*c.served != '\0') {
      ASSERT_NE(route.handler, nullptr) << c.path;
      EXPECT_EQ((*route.handler)(http::Request{}).body, c.served) << c.path;
    } else {
      ASSERT_EQ(route.handler, nullptr) << c.path;
      EXPECT_EQ(route.redirect.status, 301) << c.path;
      // The path is escaped again for the header, while the query is carried over byte for byte.
      EXPECT_EQ(route.redirect.headers.Get("Location"), c.location) << c.path;
    }
  }
}

TEST(ServeMux, RedirectBodyOnlyForPagesABrowserShows) {
  const auto mux = namedMux({"/"});
  // The doubled slash forces the redirect, and the ampersand shows that the link in the body is
  // HTML-escaped.
  auto get = mux.Find(request("GET", "//a&b"));
  EXPECT_EQ(get.redirect.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.redirect.body, "<a href=\"/a&amp;b\">Moved Permanently</a>.\n\n");
  auto head = mux.Find(request("HEAD", "//a&b"));
  // Find gives HEAD the same body as GET, so it is not the place where a HEAD answer loses its
  // body.
  EXPECT_EQ(head.redirect.body, get.redirect.body);
  auto post = mux.Find(request("POST", "//a&b"));
  EXPECT_EQ(post.redirect.status, 301);
  EXPECT_FALSE(post.redirect.headers.Has("Content-Type"));
  EXPECT_EQ(post.redirect.body, "");
}

TEST(ServeMux, WithoutCatchAllAnswersNotFound) {
  const auto mux = namedMux({"/metrics"});
  auto route = mux.Find(request("GET", "/other"));
  // A null handler means that the answer is in the redirect member, which carries the 404 as well
  // as real redirects.
  ASSERT_EQ(route.handler, nullptr);
  EXPECT_EQ(route.redirect.status, 404);
  EXPECT_EQ(route.redirect.body, "404 page not found\n");
}

TEST(DetectContentType, SniffsHtmlTextAndBinary) {
  struct Case {
    // A std::string rather than a C string, so that the three-byte case with a NUL inside keeps
    // its full length.
    std::string body;
    const char* type;
  };
  const char* html = "text/html; charset=utf-8";
  const char* text = "text/plain; charset=utf-8";
  const char* binary = "application/octet-stream";
  // A tag counts only when a space or ">" follows its name, hence "<htmlx>" and "<br/>" are text.
  // Leading white space is skipped. In the last case the control byte is number 513, past the 512
  // bytes that are looked at, so the body still passes as text.
  for (const auto& c :
       {Case{"<html><head>", html}, Case{" \t\r\n<!DOCTYPE html>", html}, Case{"<h1>x</h1>", html},
        Case{"<p >", html}, Case{"<!-- c -->", html}, Case{"<a href='x'>", html},
        Case{"<html", text},  // nothing after the tag name yet
        Case{"<htmlx>", text}, Case{"<br/>", text}, Case{"plain words\n", text},
        Case{"caf\xc3\xa9\x1b", text},  // ESC is not binary
        Case{std::string("a\0b", 3), binary}, Case{"\x01\x02", binary},
        Case{std::string(512, 'a') + '\x01', text}}) {
    EXPECT_EQ(DetectContentType(c.body), c.type) << c.body;
  }
}

TEST(HttpDate, WritesImfFixdate) {
  using namespace std::chrono;
  // Days plus hours, minutes and seconds make a UTC time point; the weekday in the result has to
  // be worked out from the date.
  auto when = sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37};
  EXPECT_EQ(HttpDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ResolveListenAddress, ReportsMalformedAddresses) {
  struct Case {
    const char* address;
    const char* error;
  };
  // Colons inside brackets belong to the host, and whatever follows the closing bracket must start
  // with the port's colon, so "[::1]x:1" has no port. Errors about the port itself name only the
  // port, not the whole address.
  for (auto c :
       {Case{"abc", "listen tcp: address abc: missing port in address"},
        Case{"9601", "listen tcp: address 9601: missing port in address"},
        Case{"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
        Case{"[::1", "listen tcp: address [::1: missing ']' in address"},
        Case{"[::1]", "listen tcp: address [::1]: missing port in address"},
        Case{"[::1]x:1", "listen tcp: address [::1]x:1: missing port in address"},
        Case{"[::1]:1:2", "listen tcp: address [::1]:1:2: too many colons in address"},
        Case{"a]:1", "listen tcp: address a]:1: unexpected ']' in address"},
        Case{":99999", "listen tcp: address 99999: invalid port"},
        Case{":-1", "listen tcp: address -1: invalid port"},
        Case{":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"}}) {
    auto result = ResolveListenAddress(c.address);
    // Stops the test before std::get, which would throw if the address had resolved after all.
    ASSERT_TRUE(std::holds_alternative<sys::Error>(result)) << c.address;
    EXPECT_EQ(std::get<sys::Error>(result).text, c.error);
  }
}

TEST(ResolveListenAddress, ResolvesHostsPortsAndTheWildcard) {
  struct Case {
    const char* address;
    const char* text;
    bool dualStack;
  };
  for (auto c :
       {Case{":9601", ":9601", true}, Case{":http", ":80", true}, Case{":HTTP", ":80", true},
        Case{"0.0.0.0:1", "0.0.0.0:1", true}, Case{"127.0.0.1:+80", "127.0.0.1:80", false},
        Case{"[::1]:9601", "[::1]:9601", false}, Case{":", ":0", true}}) {
    auto result = ResolveListenAddress(c.address);
    ASSERT_TRUE(std::holds_alternative<ListenTarget>(result)) << c.address;
    const auto& target = std::get<ListenTarget>(result);
    EXPECT_EQ(target.text, c.text) << c.address;
    EXPECT_EQ(target.dualStack, c.dualStack) << c.address;
  }
}

}  // namespace
