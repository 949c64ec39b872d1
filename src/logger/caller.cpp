#include "logger/caller.hpp"

namespace logger {
namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator symbol that follows the keyword "operator" at `at`
// ("()", "<<=", "new[]", ...), so its brackets are not read as nesting.
std::size_t OperatorSymbolLength(std::string_view s, std::size_t at) {
  if (s.substr(at, 2) == "()") return 2;
  if (s.substr(at, 2) == "[]") return 2;
  std::size_t end = at;
  while (end < s.size() && s[end] != '(' && s[end] != ' ') ++end;
  return end - at;
}

}  // namespace

std::string TrimFunctionName(std::string_view signature) {
  int depth = 0;  // nesting of <>, () and [] outside the parameter list
  std::size_t nameStart = 0;
  std::size_t i = 0;
  while (i < signature.size()) {
    const char c = signature[i];
    if (signature.substr(i, 8) == "operator" && (i == 0 || !IsIdentifierChar(signature[i - 1])) &&
        (i + 8 == signature.size() || !IsIdentifierChar(signature[i + 8]))) {
      i += 8;
      while (i < signature.size() && signature[i] == ' ') ++i;
      i += OperatorSymbolLength(signature, i);
      continue;
    }
    if (c == '<' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == '(') {
      if (depth == 0) return std::string(signature.substr(nameStart, i - nameStart));
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      nameStart = i + 1;  // everything before was the return type
    }
    ++i;
  }
  return std::string(signature.substr(nameStart));
}

}  // namespace logger
