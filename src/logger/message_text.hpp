#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace logger::detail {

// One operand of a logging call, seen without copying: texts and error texts
// by view, numbers by value. The views live as long as the call.
struct Operand {
  enum class Kind : unsigned char { kText, kErrorText, kSigned, kUnsigned, kFloat, kBool };
  Kind kind = Kind::kText;
  std::string_view text;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double floatValue = 0;
};

template <class T>
concept HasTextMember = requires(const T& value) {
  std::string_view(value.text);
};

template <class T>
Operand MakeOperand(const T& value) {
  using Plain = std::remove_cvref_t<T>;
  Operand op;
  if constexpr (std::is_pointer_v<std::decay_t<Plain>> &&
                std::is_convertible_v<std::decay_t<Plain>, const char*>) {
    op.kind = Operand::Kind::kText;
    const char* pointer = value;
    op.text = pointer == nullptr ? std::string_view("<nil>") : std::string_view(pointer);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    op.kind = Operand::Kind::kText;
    op.text = value;
  } else if constexpr (std::is_same_v<Plain, bool>) {
    op.kind = Operand::Kind::kBool;
    op.unsignedValue = value ? 1 : 0;
  } else if constexpr (std::is_enum_v<Plain>) {
    return MakeOperand(static_cast<std::underlying_type_t<Plain>>(value));
  } else if constexpr (std::is_integral_v<Plain> && std::is_signed_v<Plain>) {
    op.kind = Operand::Kind::kSigned;
    op.signedValue = value;
  } else if constexpr (std::is_integral_v<Plain>) {
    op.kind = Operand::Kind::kUnsigned;
    op.unsignedValue = value;
  } else if constexpr (std::is_floating_point_v<Plain>) {
    op.kind = Operand::Kind::kFloat;
    op.floatValue = static_cast<double>(value);
  } else if constexpr (HasTextMember<Plain>) {
    op.kind = Operand::Kind::kErrorText;
    op.text = std::string_view(value.text);
  } else {
    static_assert(sizeof(Plain) == 0, "log operands are texts, numbers or errors with a text");
  }
  return op;
}

// Appends the operand's default text form: texts as they are, numbers in
// decimal (floating point in the shortest 'g' form), errors by their text.
void AppendOperand(std::string& out, const Operand& op);

// Operands concatenated; one space between two neighbours only when neither is a text.
std::string PrintForm(std::span<const Operand> operands);
// Operands separated by one space each, no line end.
std::string LineForm(std::span<const Operand> operands);
// "%s", "%v" and "%d" take the next operand, "%%" gives "%".
std::string FormatForm(std::string_view format, std::span<const Operand> operands);

}  // namespace logger::detail
