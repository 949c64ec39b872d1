/*
 * Runs a JSON body through a byte-driven state machine until the first syntax error and puts that
 * error into words. DescribeSyntaxError offers each byte to Scanner::Look, which hands it to the
 * handler of the current state. A handler takes the byte, rejects it, or switches state and leaves
 * the byte to be looked at again. Finished keys and values all arrive at kEndValue, where the
 * innermost open container decides what may follow. When the bytes run out, MayEnd tells a
 * complete value from a truncated one.
 */
#include "json/syntax_error.hpp"

#include <cstdint>
#include <vector>

#include "text/quote.hpp"

namespace json::detail {

namespace {

enum class State : std::uint8_t {
  kBeginValue,
  // Entered just after '[', where ']' may follow at once; after a comma the state is kBeginValue,
  // so "[1,]" fails at the ']'.
  kBeginValueOrEmpty,
  kBeginKeyOrEmpty,
  kBeginKey,
  kEndValue,
  kEndTop,
  kInString,
  kInEscape,
  kInUnicodeEscape,  // `hexLeft_` digits still to come
  kAfterMinus,
  kAfterZero,
  kInInteger,
  kAfterDot,
  kInFraction,
  kAfterE,
  kAfterExponentSign,
  kInExponent,
  kInLiteral,
};

// What the innermost open container is waiting to finish. An object switches between key and value
// as ':' and ',' are taken, while an array keeps one value throughout.
enum class Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte is named as the character with that code point, so 0xE9 reads 'é'.
std::string QuoteChar(char c) {
  // Both quote characters are spelled out because the delimiters here are single quotes: ' needs
  // the backslash and " does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  const auto byte = static_cast<unsigned char>(c);
  std::string utf8;
  if (byte < 0x80) {
    utf8 += c;
  } else {
    // Builds the two-byte UTF-8 form, which covers 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
    utf8 += static_cast<char>(0xC0 | (byte >> 6));
    utf8 += static_cast<char>(0x80 | (byte & 0x3F));
  }
  const std::string quoted = text::Quote(utf8);
  std::string out(1, '\'');
  out.append(quoted, 1, quoted.size() - 2);
  out += '\'';
  return out;
}

}  // namespace

std::string InvalidCharacter(char c, std::string_view context) {
  std::string out = "invalid character " + QuoteChar(c);
  out += ' ';
  out += context;
  return out;
}

namespace {

// Reads a body byte by byte. Each step either takes the byte or moves to a
// state that looks at the same byte again, and returns the first syntax error
// it finds.
class Scanner {
 public:
  using Result = std::optional<std::string>;

  Result Look(char c) {
    // Cleared before every dispatch, so a handler that ends in Reread leaves it false and the
    // caller offers the same byte again.
    took_ = false;
    switch (state_) {
      case State::kBeginValueOrEmpty:
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginKeyOrEmpty:
        return BeginKeyOrEmpty(c);
      case State::kBeginKey:
        return BeginKey(c);
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return EndTop(c);
      case State::kInString:
        return InString(c);
      case State::kInEscape:
        return InEscape(c);
      case State::kInUnicodeEscape:
        return InUnicodeEscape(c);
      case State::kAfterMinus:
        return AfterMinus(c);
      case State::kInInteger:
        // After its last digit an integer may go on exactly as a lone zero may, so both share
        // AfterIntegerPart.
        return Digits(c, State::kAfterZero);
      case State::kAfterZero:
        return AfterIntegerPart(c);
      case State::kAfterDot:
        return AfterDot(c);
      case State::kInFraction:
        return InFraction(c);
      case State::kAfterE:
        return AfterE(c);
      case State::kAfterExponentSign:
        return AfterExponentSign(c);
      case State::kInExponent:
        return Digits(c, State::kEndValue);
      case State::kInLiteral:
        return InLiteral(c);
    }
    return std::nullopt;
  }

  // Whether the last Look took its byte.
  bool Took() const { return took_; }

  // Whether the input may end here: the end of the input ends a number or a
  // completed top-level value.
  bool MayEnd() const {
    // Numbers have no closing byte, so the end of the input may finish one. "-", "1." and "1e"
    // stop in states left out here because a digit is still due.
    const bool numberEnds = state_ == State::kAfterZero || state_ == State::kInInteger ||
                            state_ == State::kInFraction || state_ == State::kInExponent;
    return stack_.empty() && (state_ == State::kEndTop || state_ == State::kEndValue || numberEnds);
  }

 private:
  // Takes the byte and moves on.
  Result Take(State next) {
    state_ = next;
    took_ = true;
    return std::nullopt;
  }
  // Looks at the same byte again in another state.
  Result Reread(State next) {
    state_ = next;
    return std::nullopt;
  }
  Result Skip() {
    took_ = true;
    return std::nullopt;
  }

  Result BeginValue(char c) {
    if (IsSpace(c)) return Skip();
    // The ']' is left for AfterArrayElement, so empty and filled arrays are popped in the same
    // place.
    if (c == ']' && state_ == State::kBeginValueOrEmpty) return Reread(State::kEndValue);
    if (c == '{' || c == '[') {
      stack_.push_back(c == '{' ? Container::kObjectKey : Container::kArrayValue);
      // Checked after the push, so 10000 open containers pass and the opener of the next one is
      // the error.
      if (stack_.size() > kMaxDepth) return InvalidCharacter(c, "exceeded max depth");
      return Take(c == '{' ? State::kBeginKeyOrEmpty : State::kBeginValueOrEmpty);
    }
    if (c == '"') return Take(State::kInString);
    if (c == '-') return Take(State::kAfterMinus);
    // Zero gets its own state because no digit may follow it: in "01" the '1' is reread as a byte
    // after a finished value and rejected there.
    if (c == '0') return Take(State::kAfterZero);
    if (IsDigit(c)) return Take(State::kInInteger);
    if (c == 't' || c == 'f' || c == 'n') {
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // The first letter has just been matched by choosing the word, so comparison resumes at the
      // second.
      literalAt_ = 1;
      return Take(State::kInLiteral);
    }
    return InvalidCharacter(c, "looking for beginning of value");
  }

  Result BeginKeyOrEmpty(char c) {
    if (IsSpace(c)) return Skip();
    if (c == '}') {
      // The top still says kObjectKey from the '{'. Without this change EndValue would demand a
      // ':' and reject "{}".
      stack_.back() = Container::kObjectValue;
      return Reread(State::kEndValue);
    }
    return Reread(State::kBeginKey);
  }

  Result BeginKey(char c) {
    if (IsSpace(c)) return Skip();
    if (c == '"') return Take(State::kInString);
    return InvalidCharacter(c, "looking for beginning of object key string");
  }

  Result EndValue(char c) {
    // With no container open the top-level value is complete, and nothing but white space may
    // follow.
    if (stack_.empty()) return Reread(State::kEndTop);
    if (IsSpace(c)) return Skip();
    switch (stack_.back()) {
      case Container::kObjectKey:
        return AfterObjectKey(c);
      case Container::kObjectValue:
        return AfterObjectValue(c);
      case Container::kArrayValue:
        return AfterArrayElement(c);
    }
    return std::nullopt;
  }

  Result AfterObjectKey(char c) {
    if (c != ':') return InvalidCharacter(c, "after object key");
    stack_.back() = Container::kObjectValue;
    return Take(State::kBeginValue);
  }

  Result AfterObjectValue(char c) {
    if (c == ',') {
      // The next string is a key again. Going to kBeginKey rather than kBeginKeyOrEmpty makes the
      // '}' in {"a":1,} an error.
      stack_.back() = Container::kObjectKey;
      return Take(State::kBeginKey);
    }
    if (c == '}') {
      stack_.pop_back();
      return Skip();
    }
    return InvalidCharacter(c, "after object key:value pair");
  }

  Result AfterArrayElement(char c) {
    if (c == ',') return Take(State::kBeginValue);
    if (c == ']') {
      // The state stays kEndValue, so the closed array now counts as a finished value of whatever
      // encloses it: in "[[1],2]" the comma is judged by the outer array.
      stack_.pop_back();
      return Skip();
    }
    return InvalidCharacter(c, "after array element");
  }

  Result EndTop(char c) {
    if (!IsSpace(c)) return InvalidCharacter(c, "after top-level value");
    return Skip();
  }

  Result InString(char c) {
    // Keys and values both end here; the top of the stack later tells whether ':' or a separator
    // is due.
    if (c == '"') return Take(State::kEndValue);
    if (c == '\\') return Take(State::kInEscape);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return InvalidCharacter(c, "in string literal");
    return Skip();
  }

  Result InEscape(char c) {
    if (c == 'u') {
      hexLeft_ = 4;
      return Take(State::kInUnicodeEscape);
    }
    if (std::string_view("bfnrt\\/\"").find(c) != std::string_view::npos) {
      return Take(State::kInString);
    }
    return InvalidCharacter(c, "in string escape code");
  }

  Result InUnicodeEscape(char c) {
    if (!IsHex(c)) return InvalidCharacter(c, "in \\u hexadecimal character escape");
    return --hexLeft_ == 0 ? Take(State::kInString) : Skip();
  }

  Result AfterMinus(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "in numeric literal");
    return Take(c == '0' ? State::kAfterZero : State::kInInteger);
  }

  // A run of digits of the integer or the exponent, then `after`.
  Result Digits(char c, State after) { return IsDigit(c) ? Skip() : Reread(after); }

  // After the integer part: a fraction, an exponent or the end of the number.
  Result AfterIntegerPart(char c) {
    if (c == '.') return Take(State::kAfterDot);
    if (c == 'e' || c == 'E') return Take(State::kAfterE);
    return Reread(State::kEndValue);
  }

  Result AfterDot(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "after decimal point in numeric literal");
    return Take(State::kInFraction);
  }

  Result InFraction(char c) {
    if (IsDigit(c)) return Skip();
    if (c == 'e' || c == 'E') return Take(State::kAfterE);
    return Reread(State::kEndValue);
  }

  Result AfterE(char c) {
    if (c == '+' || c == '-') return Take(State::kAfterExponentSign);
    // The sign is optional but a digit is not, so the byte is reread in the state that insists on
    // one.
    return Reread(State::kAfterExponentSign);
  }

  Result AfterExponentSign(char c) {
    if (!IsDigit(c)) return InvalidCharacter(c, "in exponent of numeric literal");
    return Take(State::kInExponent);
  }

  Result InLiteral(char c) {
    // For "nulx" the index is 3 when 'x' arrives, giving "invalid character 'x' in literal null
    // (expecting 'l')".
    if (c != literal_[literalAt_]) {
      std::string context = "in literal ";
      context += literal_;
      context += " (expecting " + QuoteChar(literal_[literalAt_]) + ")";
      return InvalidCharacter(c, context);
    }
    return ++literalAt_ == literal_.size() ? Take(State::kEndValue) : Skip();
  }

  // Open containers, outermost first; empty outside all arrays and objects.
  std::vector<Container> stack_;
  State state_ = State::kBeginValue;
  bool took_ = false;
  int hexLeft_ = 0;
  // Views a string literal, so it stays valid for the whole scan.
  std::string_view literal_;
  std::size_t literalAt_ = 0;
};

}  // namespace

// The index moves on only when a byte was taken, so one byte may pass through several states: the
// space after "0" goes from kAfterZero to kEndValue to kEndTop. An empty body never leaves
// kBeginValue and is reported as an unexpected end.
sys::MaybeError DescribeSyntaxError(std::string_view body) {
  Scanner scanner;
  for (std::size_t i = 0; i < body.size();) {
    if (Scanner::Result error = scanner.Look(body[i])) return sys::Error{std::move(*error)};
    if (scanner.Took()) ++i;
  }
  if (scanner.MayEnd()) return std::nullopt;
  return sys::Error{"unexpected end of JSON input"};
}

}  // namespace json::detail
