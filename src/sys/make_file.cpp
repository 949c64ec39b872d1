/*
 * Creates a file and its missing parent directories, printing progress and returning failures as
 * values. MakeFile settles the directory first, since open does not create parents, and leaves the
 * missing levels to MakeDirectories, which works from the top down by recursion.
 */
#include "sys/make_file.hpp"

#include "sys/system_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sys {
namespace {

void PrintLine(const std::string& message) {
  std::fputs(message.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool IsDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

MaybeError MakeDirectories(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return std::nullopt;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  // The recursion stops at a name directly under "/" or at a relative name without a slash. For
  // "/a/b/c/" the parent is "/a/b".
  if (slash != std::string::npos && slash > 0) {
    if (auto error = MakeDirectories(trimmed.substr(0, slash), mode)) return error;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // Kept because the stat inside IsDirectory may overwrite errno.
    const int mkdirError = errno;
    // Another process may have made it meanwhile.
    if (IsDirectory(trimmed)) return std::nullopt;
    return Error{SystemErrorText("mkdir", trimmed, mkdirError)};
  }
  return std::nullopt;
}

MaybeError MakeFile(const std::string& dirWithSlash, const std::string& name) {
  struct stat status {};
  if (::stat(dirWithSlash.c_str(), &status) != 0) {
    if (auto error = MakeDirectories(dirWithSlash, 0766)) {
      PrintLine("failed to create directory");
      return error;
    }
    PrintLine("make directory success " + dirWithSlash);
  } else {
    PrintLine("directory already exists");
  }
  const std::string path = dirWithSlash + name;
  // Has to come before the open, whose O_TRUNC would empty an existing file.
  if (::stat(path.c_str(), &status) == 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int openError = errno;
    PrintLine("failed to create file");
    return Error{SystemErrorText("open", path, openError)};
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace sys
