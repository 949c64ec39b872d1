#include "app/file_access.hpp"

#include <sys/stat.h>

#include "sys/bounded_file.hpp"

namespace app {

std::optional<FileStamp> FileAccess::Stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino)};
}

sys::Result<std::string> FileAccess::Read(const std::string& path, std::size_t limit) {
  return sys::ReadBoundedFile(path, limit);
}

sys::Result<std::shared_ptr<const common::TlsTrust>> FileAccess::LoadRoots(
    const std::string& path) {
  return common::TlsTrust::LoadFile(path);
}

}  // namespace app
