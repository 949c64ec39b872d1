#pragma once

#include <string_view>

namespace http::detail {

// The content type a browser would infer from the body's first 512 bytes:
// HTML, plain text or binary.
std::string_view DetectContentType(std::string_view body);

}  // namespace http::detail
