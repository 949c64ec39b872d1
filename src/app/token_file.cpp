/*
 * Reads a bearer token from a file in chunks, giving back either the token or an error that names
 * the option.
 */
#include "app/token_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/system_error.hpp"

namespace app {
namespace {

// Closes the descriptor on every return path; a failed open leaves -1, which is skipped.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

sys::Error TokenFileError(std::string text) {
  return sys::Error{"-bearer-token-file: " + std::move(text)};
}

}  // namespace

TokenFileResult ReadBearerTokenFile(const std::string& path) {
  TokenFileResult result;
  const FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    result.error = TokenFileError(sys::SystemErrorText("open", path, errno));
    return result;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = TokenFileError(sys::SystemErrorText("read", path, errno));
      return result;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so an endless source is given up at most one buffer past the
    // limit.
    if (content.size() > kMaxTokenFileBytes) {
      result.error =
          TokenFileError(path + " is larger than " + std::to_string(kMaxTokenFileBytes) + " bytes");
      return result;
    }
  }
  // Removes one line ending only: "abc\r\n" gives "abc", while "abc\n\n" keeps one "\n". An empty
  // file gives an empty token without an error.
  if (content.ends_with("\r\n")) {
    content.resize(content.size() - 2);
  } else if (content.ends_with('\n')) {
    content.pop_back();
  }
  result.token = std::move(content);
  return result;
}

}  // namespace app
