/*
 * Turns sort keys back into size-prefixed label values.
 */
#include "metrics/sort_key.hpp"

namespace metrics {

char* WriteLabelBytesOfKey(char* out, const char* key, std::size_t size) noexcept {
  const char* const keyEnd = key + size;
  while (key < keyEnd) {
    char* const sizeAt = out;
    out += sizeof(std::uint32_t);
    for (;;) {
      const char c = *key++;
      // The end of a value is found by 00 00 alone, so the key must be complete: 61 00 01 00 00
      // gives size 2 and bytes 61 00.
      if (c == '\0') {
        if (*key++ == '\0') break;  // 00 01 stands for a 00 byte
      }
      *out++ = c;
    }
    const auto valueSize = static_cast<std::uint32_t>(out - sizeAt - sizeof(std::uint32_t));
    std::memcpy(sizeAt, &valueSize, sizeof valueSize);
  }
  return out;
}

void AppendLabelBytesOfKey(std::string& bytes, const char* key, std::size_t size) {
  const std::size_t at = bytes.size();
  // Twice the key is enough: a value of n bytes takes at least n + 2 in the key and n + 4 here.
  bytes.resize(at + 2 * size);
  bytes.resize(
      static_cast<std::size_t>(WriteLabelBytesOfKey(bytes.data() + at, key, size) - bytes.data()));
}

}  // namespace metrics
