/*
 * Builds error texts of the form "open /x: no such file or directory" from an errno value.
 */
#include "sys/system_error.hpp"

#include <cstring>

namespace sys {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string LowerFirstLetter(std::string message) {
  // A capital followed by another is taken for an abbreviation and kept, so "RPC" stays while "No"
  // becomes "no".
  if (!message.empty() && IsUpper(message[0]) && (message.size() < 2 || !IsUpper(message[1]))) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

std::string SystemErrorText(std::string_view op, std::string_view path, int errorNumber) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += LowerFirstLetter(std::strerror(errorNumber));
  return text;
}

}  // namespace sys
