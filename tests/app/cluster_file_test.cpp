// The cluster file's text: what it gives, and every refusal.
#include "app/cluster_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

// The file's directory, /etc/q, is what relative paths in the entries are resolved against.
constexpr const char* kPath = "/etc/q/clusters.yml";

TEST(ClusterFile, GivesEachClusterWithPathsFromTheFilesDirectory) {
  // The two entries differ on purpose: a relative path gains the directory while an absolute one
  // stays, a port may be a bare number or a quoted string, and paths left out stay empty instead
  // of turning into the directory.
  const auto read = app::ParseClusterFile(
      "clusters:\n"
      "  - name: east\n"
      "    host: mgmt.east\n"
      "    port: 8443\n"
      "    bearer_token_file: east.token\n"
      "    ca_file: /pki/east.pem\n"
      "  - name: west\n"
      "    host: 10.0.0.7\n"
      "    port: \"65535\"\n"
      "    tls_skip_verify: true\n",
      kPath);
  // The streamed message is evaluated only when the assertion fails, so std::get<sys::Error> is
  // not reached while the clusters are held.
  ASSERT_TRUE(std::holds_alternative<std::vector<app::ClusterEntry>>(read))
      << std::get<sys::Error>(read).text;
  EXPECT_EQ(std::get<std::vector<app::ClusterEntry>>(read),
            (std::vector<app::ClusterEntry>{
                {"east", "mgmt.east", "8443", "/etc/q/east.token", false, "/pki/east.pem"},
                {"west", "10.0.0.7", "65535", "", true, ""}}));
  // A key without a value gives an empty list and no error, unlike "clusters: 1" among the
  // refusals.
  EXPECT_TRUE(std::get<std::vector<app::ClusterEntry>>(app::ParseClusterFile("clusters:\n", kPath))
                  .empty());
}

TEST(ClusterFile, Refusals) {
  // Complete but for the port, so it is a case by itself. Lines appended with four spaces of
  // indentation continue this same entry, and "  - " begins a second one.
  const std::string one = "clusters:\n  - name: a\n    host: h\n";
  struct Case {
    std::string text;
    std::string error;  // after "cluster file <path>: "
  } const cases[] = {
      {"", "want one mapping with the key \"clusters\""},
      {"- a\n", "want one mapping with the key \"clusters\""},
      {"a: 1\n---\nb: 2\n", "want one mapping with the key \"clusters\""},
      {"colour: red\n", "unknown key \"colour\""},
      {"clusters:\nclusters:\n", "repeated key \"clusters\""},
      {"clusters: 1\n", "clusters: want a list"},
      {"clusters:\n  - x\n", "clusters[0]: want a mapping"},
      {one + "    port: 1\n    colour: red\n", "unknown key \"clusters[0].colour\""},
      {one + "    port: 1\n    port: 2\n", "repeated key \"clusters[0].port\""},
      {"clusters:\n  - host: h\n    port: 1\n", "clusters[0]: no name"},
      {"clusters:\n  - name: a\n    port: 1\n", "clusters[0]: no host"},
      {one, "clusters[0]: no port"},
      {one + "    port: [1]\n", "clusters[0].port: want a single value"},
      {one + "    port: 1\n    tls_skip_verify: maybe\n", "clusters[0].tls_skip_verify: "},
      {one + "    port: 1\n    bearer_token_file: \"\"\n",
       "clusters[0].bearer_token_file: empty path"},
      {one + "    port: 1\n" + "  - name: a\n    host: h2\n    port: 2\n",
       "clusters[1].name: \"a\" is named twice"},
      {"clusters:\n  - name: [unclosed\n", "yaml: "},
  };
  for (const Case& c : cases) {
    const auto read = app::ParseClusterFile(c.text, kPath);
    // Stops at the first text that is accepted, since the std::get below would throw; the text is
    // printed to tell which case it was.
    ASSERT_TRUE(std::holds_alternative<sys::Error>(read)) << c.text;
    // Only the beginning is compared, because some expected errors, such as "yaml: ", end where a
    // more detailed reason may follow.
    EXPECT_TRUE(std::get<sys::Error>(read).text.starts_with(std::string("cluster file ") + kPath +
                                                            ": " + c.error))
        << c.text << "\n"
        << std::get<sys::Error>(read).text;
  }
}

// The port goes into the address of every call: it must be a port number.
TEST(ClusterFile, PortIsANumberFrom1To65535) {
  // The port text goes into the YAML as given, so the caller decides on the quotes.
  auto read = [](const std::string& port) {
    return app::ParseClusterFile("clusters:\n  - name: a\n    host: h\n    port: " + port + "\n",
                                 kPath);
  };
  // 0 and 65536 lie just outside the range, and the twenty nines do not fit in 64 bits. The others
  // hold a sign, a letter, a hex prefix, a fraction or blanks, which a lenient number parser might
  // let through.
  for (const std::string port :
       {"0", "65536", "99999", "-1", "+80", "80a", "0x50", "1.5", "99999999999999999999", " 80 "}) {
    // Quoted, because YAML would strip the blanks around a bare 80 and the port would then be
    // valid.
    const auto refused = read("\"" + port + "\"");
    ASSERT_TRUE(std::holds_alternative<sys::Error>(refused)) << port;
    EXPECT_EQ(std::get<sys::Error>(refused).text, std::string("cluster file ") + kPath +
                                                      ": clusters[0].port: \"" + port +
                                                      "\" is not a port number from 1 to 65535");
  }
  // Both ends of the range are accepted, and "08443" shows that the port is kept as written,
  // leading zero included, not rebuilt from its number.
  for (const std::string port : {"1", "65535", "08443"}) {
    const auto parsed = read(port);
    ASSERT_TRUE(std::holds_alternative<std::vector<app::ClusterEntry>>(parsed)) << port;
    EXPECT_EQ(std::get<std::vector<app::ClusterEntry>>(parsed).front().port, port);
  }
}

}  // namespace
