#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order they were added; lookups ignore the case of names.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target exactly as sent
  std::string path;      // percent-decoded path of the target
  std::string rawQuery;  // the text after "?", still encoded; empty without one
  Headers headers;
};

struct Response {
  int status = 200;
  // "Date" and "Content-Length" are added by the server; "Content-Type" is
  // sniffed from the body when left out and the body is not empty.
  Headers headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// Where a handler runs.
enum class Dispatch {
  kInline,    // on the I/O thread: must return at once, never block
  kBlocking,  // on a worker thread of its own; may take as long as it needs
};

}  // namespace http
