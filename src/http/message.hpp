#pragma once

#include <functional>
#include <string>

#include "http/headers.hpp"

namespace http {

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
