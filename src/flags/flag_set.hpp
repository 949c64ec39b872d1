#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// The values of every defined option after a successful parse: the default
// where the command line did not give the option, the last value where it did.
struct Values {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::int64_t, std::less<>> ints;

  // Empty text, false or 0 for a name that was never defined.
  const std::string& String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
};

enum class Outcome {
  kParsed,  // `values` holds the result
  kHelp,    // -h or -help was given: print the usage text, exit 0
  kError,   // `message` holds the one-line message: print it, a newline and the usage, exit 2
};

// Where one value given on the command line stands: `args[argument]` from
// byte `offset` to its end ("-name=value" starts after the "=", a separate
// value at 0). Switches written without a value have none.
struct GivenValue {
  std::string name;
  std::size_t argument = 0;
  std::size_t offset = 0;
  bool operator==(const GivenValue&) const = default;
};

struct ParseResult {
  Outcome outcome = Outcome::kParsed;
  Values values;
  std::string message;
  // Every value given, in command-line order, also those a later one
  // replaced; after a successful parse.
  std::vector<GivenValue> given;
};

// A set of command-line options: "-name value" or "-name=value", one dash or
// two alike, a switch that only takes an attached value ("-name=false"), and
// parsing that stops at the first non-option, at a lone "-" or after "--".
// The program takes no other arguments: one left where parsing stops is an
// error, so that a word meant as an option's value is never dropped silently.
class FlagSet {
 public:
  // Defining a name twice replaces the earlier definition.
  void String(std::string name, std::string defaultValue, std::string usage);
  void Bool(std::string name, bool defaultValue, std::string usage);
  // A whole number in decimal, with an optional sign; it takes its value
  // like a text option.
  void Int(std::string name, std::int64_t defaultValue, std::string usage);

  // `args` are the arguments after the program name. An argument left after
  // the point where parsing stops fails the parse with
  // `unexpected argument "ARG" after the options`; when it follows a switch
  // written without a value and reads as a switch value, the message adds
  // how to write it: `; to set the switch write -name=ARG`.
  ParseResult Parse(const std::vector<std::string>& args) const;

  // "Usage of <programName>:\n" and two lines per option in byte order of names.
  std::string Usage(std::string_view programName) const;

 private:
  struct Definition {
    bool isBool = false;
    std::string defaultValue;  // for a switch "true" or "false", for a number its digits
    std::string usage;
    bool isInt = false;
  };
  std::map<std::string, Definition, std::less<>> definitions_;
};

}  // namespace flags
