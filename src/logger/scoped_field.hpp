#pragma once

#include <string>
#include <utility>
#include <vector>

namespace logger {

// Adds `key=value` to every line the current thread writes while the scope
// lives, after msg, so that lines of one piece of work (a probe of one
// cluster, say) can be told from the others without every call naming it.
// Scopes nest; the fields keep their order of opening. `key` must need no
// quoting.
class ScopedField {
 public:
  ScopedField(std::string key, std::string value);
  ~ScopedField();
  ScopedField(const ScopedField&) = delete;
  ScopedField& operator=(const ScopedField&) = delete;

  // The fields of the scopes open on this thread now.
  static std::vector<std::pair<std::string, std::string>> Current();
};

}  // namespace logger
