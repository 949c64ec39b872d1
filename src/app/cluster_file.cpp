/*
 * Turns the text of a cluster file into a checked list of entries, or into one error.
 * ParseClusterFile hands strict_yaml the text and a callback; there ReadDocument checks the outer
 * mapping and walks the list, and ReadCluster reads the keys of each item. A failed check calls
 * Refuse, and the code after it counts on Refuse not returning. No state outlives a call.
 */
#include "app/cluster_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <filesystem>
#include <set>

#include "strict_yaml/reader.hpp"

namespace app {
namespace {

using strict_yaml::Bool;
using strict_yaml::Path;
using strict_yaml::Refuse;
using strict_yaml::Scalar;

// Decimal digits only: the port goes into the address of every call.
bool IsPortNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned value from_chars takes no sign and no leading blank. "84x" stops short of the
  // text's end, a number too large for unsigned sets ec, and 70000 parses but fails the range.
  return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

ClusterEntry ReadCluster(const YAML::Node& node, const std::string& where,
                         const std::filesystem::path& baseDir) {
  ClusterEntry cluster;
  strict_yaml::ForEachEntry(node, where, [&](const std::string& key, const YAML::Node& value) {
    const std::string at = strict_yaml::Join(where, key);
    if (key == "name") {
      cluster.name = Scalar(value, at);
    } else if (key == "host") {
      cluster.host = Scalar(value, at);
    } else if (key == "port") {
      cluster.port = Scalar(value, at);
      // An empty port passes here and is refused after the loop as a missing one.
      if (!cluster.port.empty() && !IsPortNumber(cluster.port)) {
        Refuse(fmt::format("{}: \"{}\" is not a port number from 1 to 65535", at, cluster.port));
      }
    } else if (key == "bearer_token_file") {
      cluster.tokenFile = Path(value, at, baseDir);
    } else if (key == "tls_skip_verify") {
      cluster.tlsSkipVerify = Bool(value, at);
    } else if (key == "ca_file") {
      cluster.caFile = Path(value, at, baseDir);
    } else {
      strict_yaml::RefuseUnknownKey(where, key);
    }
  });
  // Checked once all keys are read, since they may come in any order; an absent key and an empty
  // value look the same here.
  for (const auto& [value, key] :
       {std::pair{&cluster.name, "name"}, std::pair{&cluster.host, "host"},
        std::pair{&cluster.port, "port"}}) {
    if (value->empty()) Refuse(fmt::format("{}: no {}", where, key));
  }
  return cluster;
}

std::vector<ClusterEntry> ReadDocument(const std::vector<YAML::Node>& documents,
                                       const std::string& path) {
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
    // A bare "clusters:" means an empty list; listed is already set, so it is not taken for a
    // missing key.
    if (entry.second.IsNull()) continue;
    if (!entry.second.IsSequence()) Refuse("clusters: want a list");
    std::set<std::string> names;
    for (std::size_t i = 0; i < entry.second.size(); ++i) {
      ClusterEntry cluster = ReadCluster(entry.second[i], fmt::format("clusters[{}]", i), baseDir);
      // ClusterRegistry::Read fills its map with emplace, which would silently drop the second of
      // two equal names.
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
  return strict_yaml::ReadText<std::vector<ClusterEntry>>(
      text, "cluster file " + path + ": ",
      [&](std::vector<YAML::Node>& documents) { return ReadDocument(documents, path); });
}

}  // namespace app
