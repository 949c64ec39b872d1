#pragma once

#include <string>
#include <string_view>

namespace sys {

// `message` with its first letter in lower case, so it reads well after a
// colon ("permission denied"). When the second character is a capital letter
// too the first word is an acronym ("RPC struct is bad") and stays as it is.
std::string LowerFirstLetter(std::string message);

// "<op> <path>: <system message>", the system message for `errorNumber` with
// a lower-case first letter, e.g. "open /var/log/x: permission denied".
std::string SystemErrorText(std::string_view op, std::string_view path, int errorNumber);

}  // namespace sys
