/*
 * Keeps one vector of open fields per thread; the destructor pops the newest, so scopes must close
 * in reverse order on their own thread.
 */
#include "logger/scoped_field.hpp"

namespace logger {
namespace {

thread_local std::vector<std::pair<std::string, std::string>> open;

}  // namespace

ScopedField::ScopedField(std::string key, std::string value) {
  open.emplace_back(std::move(key), std::move(value));
}

ScopedField::~ScopedField() { open.pop_back(); }

std::vector<std::pair<std::string, std::string>> ScopedField::Current() { return open; }

}  // namespace logger
