/*
 * Reads a bearer token from a size-limited file, puts the option's name before a read error, and
 * strips one line ending from the content.
 */
#include "app/token_file.hpp"

#include <utility>
#include <variant>

#include "sys/bounded_file.hpp"

namespace app {

std::string TokenOfFile(std::string content) {
  // The longer ending is tested first, because it also ends with "\n": "abc\r\n" gives "abc",
  // while "abc\n\n" keeps one newline.
  if (content.ends_with("\r\n")) {
    content.resize(content.size() - 2);
  } else if (content.ends_with('\n')) {
    content.pop_back();
  }
  return content;
}

sys::Result<std::string> ReadBearerTokenFile(const std::string& path) {
  sys::Result<std::string> read = sys::ReadBoundedFile(path, kMaxTokenFileBytes);
  if (auto* error = std::get_if<sys::Error>(&read)) {
    return sys::Error{"-bearer-token-file: " + error->text};
  }
  return TokenOfFile(std::move(std::get<std::string>(read)));
}

}  // namespace app
