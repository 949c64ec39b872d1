/*
 * Turns a program's argument list into typed option values and renders the matching usage text.
 * Definitions go into one map, with defaults kept as text, so parsing and usage read the same
 * entries. Parsing first fills the result with the defaults, then walks the arguments from left to
 * right and overwrites them, so a later value wins. It changes nothing in the set, and the first
 * bad argument ends it with an error result that carries no values.
 */
#include "flags/flag_set.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include "text/quote.hpp"

namespace flags {

namespace {

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// The reason of a failed parse, or nothing for a number.
std::optional<std::string_view> ParseInt(std::string_view text, std::int64_t& value) {
  // `std::from_chars` takes a leading minus but no plus, so one plus is removed here. Without the
  // check that follows, "+-5" would then read as -5.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return "parse error";
  }
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(digits.data(), last, value);
  // Overflow is reported only when the whole text is a number: "99999999999999999999" is out of
  // range, while the same digits followed by "x" are a parse error. Empty text, or a lone "+",
  // also ends as a parse error.
  if (ec == std::errc::result_out_of_range && end == last) return "value out of range";
  if (ec != std::errc() || end != last) return "parse error";
  return std::nullopt;
}

// Starts from a fresh result, so values gathered before the error never reach the caller.
ParseResult Failure(std::string message) {
  ParseResult result;
  result.outcome = Outcome::kError;
  result.message = std::move(message);
  return result;
}

// A word left after the options. After a bare switch, a word that reads as
// a switch value was almost certainly meant as its value, which only the
// attached form gives.
std::string UnexpectedArgument(std::string_view arg, std::string_view bareSwitch) {
  std::string message = "unexpected argument " + text::Quote(arg) + " after the options";
  if (!bareSwitch.empty() && ParseBool(arg)) {
    message += "; to set the switch write " + std::string(bareSwitch) + "=" + std::string(arg);
  }
  return message;
}

// Indents continuation lines so that they stand under the first line of a usage text that begins
// on its own line.
std::string ReplaceNewlines(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const std::string& Values::String(std::string_view name) const {
  // Static because the function returns a reference, which must outlive the call when the name is
  // missing.
  static const std::string kEmpty;
  auto it = strings.find(name);
  return it == strings.end() ? kEmpty : it->second;
}

bool Values::Bool(std::string_view name) const {
  auto it = bools.find(name);
  return it != bools.end() && it->second;
}

std::int64_t Values::Int(std::string_view name) const {
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}

void FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  definitions_.insert_or_assign(std::move(name),
                                Definition{false, std::move(defaultValue), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  definitions_.insert_or_assign(
      std::move(name), Definition{true, defaultValue ? "true" : "false", std::move(usage)});
}

void FlagSet::Int(std::string name, std::int64_t defaultValue, std::string usage) {
  definitions_.insert_or_assign(
      std::move(name), Definition{false, std::to_string(defaultValue), std::move(usage), true});
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) const {
  ParseResult result;
  for (const auto& [name, definition] : definitions_) {
    if (definition.isBool) {
      result.values.bools[name] = definition.defaultValue == "true";
    } else if (definition.isInt) {
      // The reason can be ignored: the default was written by `std::to_string`, whose output for a
      // 64-bit integer parses back.
      ParseInt(definition.defaultValue, result.values.ints[name]);
    } else {
      result.values.strings[name] = definition.defaultValue;
    }
  }

  // Declared outside the loop because its final position tells whether an argument was left over.
  std::size_t i = 0;
  // The previous argument, when it was a switch without an attached value.
  std::string_view bareSwitch;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and anything not starting with a dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" is consumed and ends the options
        ++i;
        // In `-v -- false` the word no longer directly follows the switch, so the hint about
        // attaching a value is dropped.
        bareSwitch = {};
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + std::string(arg));
    }

    std::optional<std::string_view> attached;
    std::size_t valueOffset = 0;
    // The search starts after the first byte: "=" there was rejected above.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      // For "--port=80", `dashes` is 2 and `eq` is 4, so the offset is 7, where "80" starts in the
      // whole argument. "-name=" attaches an empty value, which differs from attaching none.
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
      valueOffset = dashes + eq + 1;
    }

    auto it = definitions_.find(name);
    if (it == definitions_.end()) {
      // Reached only for undefined names, so an option defined as "h" or "help" takes precedence.
      // Help returns at once, leaving later arguments unchecked.
      if (name == "help" || name == "h") {
        ParseResult help;
        help.outcome = Outcome::kHelp;
        return help;
      }
      return Failure("flag provided but not defined: -" + std::string(name));
    }
    const Definition& definition = it->second;

    if (definition.isBool) {
      bool value = true;
      if (attached) {
        auto parsed = ParseBool(*attached);
        if (!parsed) {
          return Failure("invalid boolean value " + text::Quote(*attached) + " for -" +
                         std::string(name) + ": parse error");
        }
        value = *parsed;
        result.given.push_back({it->first, i, valueOffset});
      }
      result.values.bools[it->first] = value;
      // Keeps the argument with its dashes, so the hint repeats the spelling used. The view stays
      // valid because it points into `args`.
      bareSwitch = attached ? std::string_view() : arg;
      continue;
    }
    bareSwitch = {};

    if (!attached) {
      if (i + 1 >= args.size()) {
        return Failure("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like, so `-n -1` gives -1 and even "--"
      // becomes a value. Advancing `i` before the value is recorded makes the entry point at the
      // value, not at the option's name.
      attached = args[++i];
    }
    result.given.push_back({it->first, i, valueOffset});
    if (definition.isInt) {
      if (auto reason = ParseInt(*attached, result.values.ints[it->first])) {
        return Failure("invalid value " + text::Quote(*attached) + " for flag -" +
                       std::string(name) + ": " + std::string(*reason));
      }
      continue;
    }
    result.values.strings[it->first] = std::string(*attached);
  }
  if (i < args.size()) return Failure(UnexpectedArgument(args[i], bareSwitch));
  return result;
}

std::string FlagSet::Usage(std::string_view programName) const {
  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const auto& [name, definition] : definitions_) {
    // The head is three bytes plus the name, so only a switch with a name of at most one byte fits
    // the limit of 4 below; "  -n int" already has 8 and wraps.
    std::string line = "  -" + name;
    if (definition.isInt) {
      line += " int";
    } else if (!definition.isBool) {
      line += " string";
    }
    // A short enough head keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceNewlines(definition.usage);
    // Defaults of false, 0 and empty text are left out. Text defaults are quoted, number defaults
    // are not.
    if (definition.isBool) {
      if (definition.defaultValue == "true") line += " (default true)";
    } else if (definition.isInt) {
      if (definition.defaultValue != "0") line += " (default " + definition.defaultValue + ")";
    } else if (!definition.defaultValue.empty()) {
      line += " (default " + text::Quote(definition.defaultValue) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace flags
