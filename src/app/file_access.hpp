#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace app {

// What tells one version of a file from another without reading it. Links
// are followed, so a link switched to another file gives another stamp.
struct FileStamp {
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The cluster registry's way to its files, so that tests can hold up or
// count what it reads.
class FileAccess {
 public:
  virtual ~FileAccess() = default;

  // None when the file cannot be looked at (missing, say).
  virtual std::optional<FileStamp> Stamp(const std::string& path);
  // The whole file, refused beyond `limit` bytes.
  virtual sys::Result<std::string> Read(const std::string& path, std::size_t limit);
  // The trusted roots of a cluster's ca_file.
  virtual sys::Result<std::shared_ptr<const common::TlsTrust>> LoadRoots(const std::string& path);
};

}  // namespace app
