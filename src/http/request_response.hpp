#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// Runs on an I/O thread: must return at once, never block.
using Handler = std::function<Response(const Request&)>;

namespace detail {
// Where an asynchronous request's answer goes.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // No response: the request failed with `why` (a 500, and a failure noted).
  virtual void Answer(std::optional<Response> response, std::string why) = 0;
};
}  // namespace detail

// Answers one request, once, from any thread; later answers are ignored. An
// answer whose every copy is dropped unused is a 500.
class Respond {
 public:
  explicit Respond(std::shared_ptr<detail::AnswerSink> sink) : sink_(std::move(sink)) {}
  void operator()(Response response) const { sink_->Answer(std::move(response), {}); }
  // The request failed for `why`: a 500 answer, and the failure noted.
  void Fail(std::string why) const { sink_->Answer(std::nullopt, std::move(why)); }

 private:
  std::shared_ptr<detail::AnswerSink> sink_;
};

// Runs on an I/O thread and must return at once; the answer may come later,
// from any thread, through `respond`. The server must outlive every `respond`
// not answered yet; one that has answered may be dropped at any time, also
// after the server is gone.
using AsyncHandler = std::function<void(const Request&, Respond respond)>;

}  // namespace http
