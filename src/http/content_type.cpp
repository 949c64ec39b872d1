/*
 * Guesses a body's content type from its first 512 bytes in two steps. After leading white space
 * the data is compared with a table of HTML tags; failing that, a control byte that text does not
 * use makes it binary, and otherwise it is plain text. Tags are tried first, so a page with a
 * stray binary byte still counts as HTML.
 */
#include "http/content_type.hpp"

#include <array>

namespace http::detail {

namespace {

constexpr std::size_t kSniffLength = 512;

bool IsWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// `pattern` is upper case; letters in the body match either case, and the
// pattern must be followed by a byte that ends a tag name.
bool MatchesHtmlTag(std::string_view data, std::string_view pattern) {
  // The extra byte is the one after the tag: a body of just "<B" is too short to match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char b = data[i];
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42).
    if (pattern[i] >= 'A' && pattern[i] <= 'Z') b = static_cast<char>(b & 0xDF);
    if (b != pattern[i]) return false;
  }
  char next = data[pattern.size()];
  return next == ' ' || next == '>';
}

bool IsBinary(unsigned char b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
  // from 0x80 up, which UTF-8 needs.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view DetectContentType(std::string_view body) {
  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  std::string_view data = body.substr(0, kSniffLength);

  std::size_t start = 0;
  while (start < data.size() && IsWhiteSpace(data[start])) ++start;
  // The order of tags does not matter: "<B" rejects "<BODY>" because 'O' does not end a name.
  for (auto tag : kHtmlTags) {
    if (MatchesHtmlTag(data.substr(start), tag)) return "text/html; charset=utf-8";
  }
  for (char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http::detail
