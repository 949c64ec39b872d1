#include "app/cluster_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/token_file.hpp"
#include "sys/system_error.hpp"

namespace app {
namespace {

// The largest cluster file read: thousands of clusters fit.
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

struct Refusal {
  std::string text;
};

[[noreturn]] void Refuse(std::string text) { throw Refusal{std::move(text)}; }

std::string ScalarAt(const YAML::Node& node, const std::string& at) {
  if (!node.IsScalar()) Refuse(at + ": want a single value");
  return node.Scalar();
}

bool BoolAt(const YAML::Node& node, const std::string& at) {
  const std::string text = ScalarAt(node, at);
  if (text == "true") return true;
  if (text == "false") return false;
  Refuse(at + ": want true or false");
}

std::string PathAt(const YAML::Node& node, const std::string& at,
                   const std::filesystem::path& baseDir) {
  const std::string value = ScalarAt(node, at);
  if (value.empty()) Refuse(at + ": empty path");
  const std::filesystem::path path(value);
  return path.is_absolute() || baseDir.empty() ? value : (baseDir / path).string();
}

ClusterEntry ReadCluster(const YAML::Node& node, const std::string& where,
                         const std::filesystem::path& baseDir) {
  if (!node.IsMap()) Refuse(where + ": want a mapping");
  ClusterEntry cluster;
  std::set<std::string> seen;
  for (const auto& field : node) {
    if (!field.first.IsScalar()) Refuse(where + ": want single-value keys");
    const std::string key = field.first.Scalar();
    const std::string at = where + "." + key;
    if (!seen.insert(key).second) Refuse(fmt::format("repeated key \"{}\"", at));
    const YAML::Node& value = field.second;
    if (key == "name") {
      cluster.name = ScalarAt(value, at);
    } else if (key == "host") {
      cluster.host = ScalarAt(value, at);
    } else if (key == "port") {
      cluster.port = ScalarAt(value, at);
    } else if (key == "bearer_token_file") {
      const TokenFileResult read = ReadBearerTokenFile(PathAt(value, at, baseDir));
      if (read.error) Refuse(at + ": " + read.error->text);
      cluster.bearerToken = read.token;
    } else if (key == "tls_skip_verify") {
      cluster.tlsSkipVerify = BoolAt(value, at);
    } else if (key == "ca_file") {
      cluster.caFile = PathAt(value, at, baseDir);
    } else {
      Refuse(fmt::format("unknown key \"{}\"", at));
    }
  }
  for (const auto& [value, key] :
       {std::pair{&cluster.name, "name"}, std::pair{&cluster.host, "host"},
        std::pair{&cluster.port, "port"}}) {
    if (value->empty()) Refuse(fmt::format("{}: no {}", where, key));
  }
  return cluster;
}

std::vector<ClusterEntry> ReadDocument(std::string_view text, const std::string& path) {
  std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
  if (documents.size() != 1 || !documents.front().IsMap()) {
    Refuse("want one mapping with the key \"clusters\"");
  }
  const std::filesystem::path baseDir = std::filesystem::path(path).parent_path();
  std::vector<ClusterEntry> clusters;
  bool listed = false;
  for (const auto& entry : documents.front()) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != "clusters") {
      Refuse(
          fmt::format("unknown key \"{}\"", entry.first.IsScalar() ? entry.first.Scalar() : "?"));
    }
    if (listed) Refuse("repeated key \"clusters\"");
    listed = true;
    if (entry.second.IsNull()) continue;
    if (!entry.second.IsSequence()) Refuse("clusters: want a list");
    std::set<std::string> names;
    for (std::size_t i = 0; i < entry.second.size(); ++i) {
      ClusterEntry cluster = ReadCluster(entry.second[i], fmt::format("clusters[{}]", i), baseDir);
      if (!names.insert(cluster.name).second) {
        Refuse(fmt::format("clusters[{}].name: \"{}\" is named twice", i, cluster.name));
      }
      clusters.push_back(std::move(cluster));
    }
  }
  if (!listed) Refuse("no key \"clusters\"");
  return clusters;
}

}  // namespace

sys::Result<std::vector<ClusterEntry>> ParseClusterFile(std::string_view text,
                                                        const std::string& path) {
  const std::string prefix = "cluster file " + path + ": ";
  try {
    return ReadDocument(text, path);
  } catch (const Refusal& refusal) {
    return sys::Error{prefix + refusal.text};
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return sys::Error{prefix + "yaml: " + e.msg};
    return sys::Error{fmt::format("{}yaml: line {}, column {}: {}", prefix, e.mark.line + 1,
                                  e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    return sys::Error{prefix + e.what()};
  }
}

sys::Result<std::vector<ClusterEntry>> ReadClusterFile(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxFileBytes) {
    return sys::Error{fmt::format("cluster file {}: larger than {} bytes", path, kMaxFileBytes)};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::Error{sys::SystemErrorText("open", path, errno)};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseClusterFile(text.str(), path);
}

}  // namespace app
