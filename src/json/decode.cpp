// The handler binds parser events straight into records through the tables of
// binding.hpp: a stack of open records and arrays, the field the next value
// goes into, and the chain of keys that names it in messages.

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/key_match.hpp"
#include "json/syntax_error.hpp"
#include "json/text_repair.hpp"
#include "text/utf8.hpp"

namespace json::detail {

namespace {

// A value of the wrong kind reads "json: cannot decode <kind or literal> into
// field <Record>.<key>... of type <type>", or "... into a value of type <type>"
// at the top level.
constexpr std::string_view kCannotDecode = "json: cannot decode ";
constexpr std::string_view kIntoField = " into field ";
constexpr std::string_view kOfType = " of type ";
constexpr std::string_view kIntoValueOfType = " into a value of type ";

std::string_view View(boost::json::string_view s) { return {s.data(), s.size()}; }

std::string_view ShortName(std::string_view qualified) {
  const auto dot = qualified.rfind('.');
  return dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
}

std::string TypeName(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float32";
    case Kind::kString:
      return "string";
    case Kind::kRecord:
      return std::string(type.record->name);
    case Kind::kVector:
      return "[]" + std::string(type.record->name);
  }
  return {};
}

// Order of magnitude of a finite decimal literal's value, enough to tell an
// overflow from an underflow when the conversion reports a range error.
long long DecimalMagnitude(std::string_view literal) {
  std::size_t i = literal.empty() || literal[0] != '-' ? 0 : 1;
  long long leadingPosition = 0;  // power of ten of the first non-zero digit
  bool seenDigit = false;
  long long integerDigits = 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    if (seenDigit || literal[i] != '0') {
      seenDigit = true;
      ++integerDigits;
    }
  }
  if (seenDigit) {
    leadingPosition = integerDigits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    leadingPosition = -1;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) --leadingPosition;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leadingPosition + exponent;
}

// A float32 from a JSON number literal, correctly rounded; false when its
// magnitude lies beyond the largest float32 after rounding.
bool ParseFloat32(std::string_view literal, float& out) {
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (ec == std::errc()) return end == literal.data() + literal.size();
  if (ec != std::errc::result_out_of_range) return false;
  if (DecimalMagnitude(literal) > 0) return false;
  out = literal[0] == '-' ? -0.0f : 0.0f;  // underflow reads as zero
  return true;
}

struct Target {
  const TypeInfo* type = nullptr;  // nullptr: the value is skipped
  void* ptr = nullptr;
  bool named = false;  // reached through a key, whose context entry ends with the value
};

struct Frame {
  const TypeInfo* type;
  void* ptr;
  std::size_t count = 0;  // Vector: elements seen so far; Record: next field to try first
  bool named = false;
};

struct ContextEntry {
  const RecordInfo* owner;
  std::string_view key;
};

// The parser calls its handler by the names it fixes (on_object_begin, the
// size limits), so those keep the parser's spelling.
// NOLINTBEGIN(readability-identifier-naming)
class Binder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Binder(const TypeInfo& root, void* out, const DecodeLimits& limits, DecodeUsage& usage)
      : root_{&root, out, false}, limits_(limits), usage_(usage) {}

  sys::MaybeError TakeError() { return std::move(error_); }

  // An object or array opens: bind into the field it belongs to, skip it when
  // nothing reads it, or fail when the field expects another kind.
  bool BeginContainer(Kind kind, const char* what) {
    if (error_) return true;
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Target t = Take();
    if (t.type == nullptr) {
      skipDepth_ = 1;
    } else if (t.type->kind != kind) {
      Fail(what, t);
    } else {
      frames_.push_back(Frame{t.type, t.ptr, 0, t.named});
    }
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    return BeginContainer(Kind::kRecord, "object");
  }

  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (error_) return true;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    EndFrame();
    return true;
  }

  bool on_array_begin(boost::system::error_code&) { return BeginContainer(Kind::kVector, "array"); }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (error_) return true;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    const Frame& f = frames_.back();
    f.type->vector->truncate(f.ptr, f.count);
    EndFrame();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!Idle()) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (Idle()) return true;
    std::string_view key = View(s);
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    Frame& f = frames_.back();
    const RecordInfo& record = *f.type->record;
    const FieldInfo* field = Match(record, key, f.count);
    key_.clear();
    if (field == nullptr) {
      pending_ = Target{};
      return true;
    }
    f.count = static_cast<std::size_t>(field - record.fields) + 1;
    pending_ = Target{field->type, static_cast<char*>(f.ptr) + field->offset, true};
    context_.push_back(ContextEntry{&record, field->key});
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (Idle()) return true;
    if (!inString_) {
      string_ = Take();
      inString_ = true;
      if (IsString(string_)) static_cast<std::string*>(string_.ptr)->clear();
    }
    if (IsString(string_)) static_cast<std::string*>(string_.ptr)->append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (Idle()) return true;
    Target t;
    if (inString_) {
      t = string_;
      inString_ = false;
      if (IsString(t)) static_cast<std::string*>(t.ptr)->append(s.data(), s.size());
    } else {
      t = Take();
      if (IsString(t)) static_cast<std::string*>(t.ptr)->assign(s.data(), s.size());
    }
    if (t.type == nullptr) return true;
    if (!IsString(t)) return Fail("string", t);
    auto& text = *static_cast<std::string*>(t.ptr);
    text::RepairUtf8(text);
    if (!ChargeText(text.size())) return true;
    return EndValue(t);
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (!Idle()) number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, boost::json::string_view s, boost::system::error_code&) {
    if (Idle()) return true;
    const Target t = Take();
    if (t.type != nullptr && t.type->kind == Kind::kInt) {
      number_.clear();
      *static_cast<std::int64_t*>(t.ptr) = v;
      return EndValue(t);
    }
    return Number(t, s);
  }

  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    if (Idle()) return true;
    return Number(Take(), s);
  }

  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    if (Idle()) return true;
    return Number(Take(), s);
  }

  bool on_bool(bool, boost::system::error_code&) {
    if (Idle()) return true;
    const Target t = Take();
    if (t.type == nullptr) return true;
    return Fail("bool", t);
  }

  bool on_null(boost::system::error_code&) {
    if (Idle()) return true;
    const Target t = Take();
    if (t.type == nullptr) return true;
    // null leaves a value as it is, except that an array field empties.
    if (t.type->kind == Kind::kVector) t.type->vector->truncate(t.ptr, 0);
    return EndValue(t);
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
  // NOLINTEND(readability-identifier-naming)

 private:
  // Nothing to bind: after the first type error (the decode has failed, only
  // the syntax is still checked), or inside a skipped value.
  bool Idle() const { return error_.has_value() || skipDepth_ > 0; }

  static bool IsString(const Target& t) {
    return t.type != nullptr && t.type->kind == Kind::kString;
  }

  // Where the value that starts now goes.
  Target Take() {
    if (frames_.empty()) {
      Target t = root_;
      root_ = Target{};  // only one top-level value is ever bound
      return t;
    }
    Frame& f = frames_.back();
    if (f.type->kind == Kind::kRecord) {
      Target t = pending_;
      pending_ = Target{};
      return t;
    }
    // Both limits are checked before the element or its storage exist.
    if (usage_.elements == limits_.maxElements) return OverLimit(LimitHit::kElements);
    const std::size_t growth = f.type->vector->growth(f.ptr, f.count);
    if (growth > limits_.maxBytes - usage_.bytes) return OverLimit(LimitHit::kBytes);
    if (growth > 0 && limits_.room != nullptr && !limits_.room->Grow(growth)) {
      return OverLimit(LimitHit::kRoom);
    }
    std::size_t grownBytes = 0;
    void* element = f.type->vector->at(f.ptr, f.count, growth, grownBytes);
    ++f.count;
    ++usage_.elements;
    usage_.bytes += grownBytes;
    return Target{f.type->element, element, false};
  }

  // Counts a text just bound; beyond the limit the decode fails.
  bool ChargeText(std::size_t bytes) {
    if (bytes > limits_.maxBytes - usage_.bytes) {
      OverLimit(LimitHit::kBytes);
      return false;
    }
    if (limits_.room != nullptr && !limits_.room->Grow(bytes)) {
      OverLimit(LimitHit::kRoom);
      return false;
    }
    usage_.bytes += bytes;
    return true;
  }

  // Fails the decode at a limit; nothing more is bound after it.
  Target OverLimit(LimitHit hit) {
    usage_.hit = hit;
    switch (hit) {
      case LimitHit::kElements:
        error_ = sys::Error{"more than " + std::to_string(limits_.maxElements) + " list elements"};
        break;
      case LimitHit::kRoom:
        error_ = sys::Error{"no room left in the memory shared with other decodes"};
        break;
      default:
        error_ =
            sys::Error{"more than " + std::to_string(limits_.maxBytes) + " bytes once decoded"};
        break;
    }
    return Target{};
  }

  void EndFrame() {
    const bool named = frames_.back().named;
    frames_.pop_back();
    if (named) context_.pop_back();
  }

  bool EndValue(const Target& t) {
    if (t.named) context_.pop_back();
    return true;
  }

  bool Number(const Target& t, boost::json::string_view last) {
    std::string_view literal = View(last);
    if (!number_.empty()) {
      number_.append(literal);
      literal = number_;
    }
    bool ok = true;
    if (t.type == nullptr) {
    } else if (t.type->kind == Kind::kFloat) {
      ok = ParseFloat32(literal, *static_cast<float*>(t.ptr));
      if (!ok) Fail("number " + std::string(literal), t);
    } else if (t.type->kind == Kind::kInt) {
      ok = false;
      Fail("number " + std::string(literal), t);
    } else {
      ok = false;
      Fail("number", t);
    }
    number_.clear();
    if (ok) EndValue(t);
    return true;
  }

  bool Fail(std::string_view value, const Target& t) {
    if (error_) return true;
    std::string text(kCannotDecode);
    text += value;
    if (context_.empty()) {
      text += kIntoValueOfType;
    } else {
      text += kIntoField;
      text += ShortName(context_.back().owner->name);
      for (const ContextEntry& entry : context_) {
        text += '.';
        text += entry.key;
      }
      text += kOfType;
    }
    text += TypeName(*t.type);
    error_ = sys::Error{std::move(text)};
    return true;
  }

  static const FieldInfo* Match(const RecordInfo& record, std::string_view key, std::size_t hint) {
    // Replies list keys in declaration order, so the field after the last one
    // matched is nearly always the one.
    if (hint < record.count && record.fields[hint].key == key) return &record.fields[hint];
    for (std::size_t i = 0; i < record.count; ++i) {
      if (record.fields[i].key == key) return &record.fields[i];
    }
    for (std::size_t i = 0; i < record.count; ++i) {
      if (FoldEquals(key, record.fields[i].key)) return &record.fields[i];
    }
    return nullptr;
  }

  Target root_;
  const DecodeLimits& limits_;
  DecodeUsage& usage_;
  Target pending_;
  Target string_;
  bool inString_ = false;
  std::size_t skipDepth_ = 0;
  std::vector<Frame> frames_;
  std::vector<ContextEntry> context_;
  std::string key_;
  std::string number_;
  sys::MaybeError error_;
};

}  // namespace

sys::MaybeError Decode(std::string_view body, const TypeInfo& root, void* out) {
  DecodeUsage usage;
  return Decode(body, root, out, DecodeLimits{}, usage);
}

sys::MaybeError Decode(std::string_view body, const TypeInfo& root, void* out,
                       const DecodeLimits& limits, DecodeUsage& usage) {
  const std::optional<std::string> rewritten = RewriteLoneSurrogates(body);
  const std::string_view input = rewritten ? std::string_view(*rewritten) : body;

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // repaired per text, see text::RepairUtf8
  boost::json::basic_parser<Binder> parser(options, root, out, limits, usage);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
  // A limit was reached while reading: nothing after that point matters.
  if (usage.hit != LimitHit::kNone) return parser.handler().TakeError();
  // Syntax errors win over type errors: the whole body's syntax is judged first.
  if (ec) {
    if (sys::MaybeError syntax = DescribeSyntaxError(body)) return syntax;
    return sys::Error{ec.message()};
  }
  if (used < input.size())
    return sys::Error{InvalidCharacter(input[used], "after top-level value")};
  return parser.handler().TakeError();
}

}  // namespace json::detail
