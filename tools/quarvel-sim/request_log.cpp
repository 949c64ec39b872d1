#include "request_log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "text/utf8.hpp"

namespace sim {
namespace {

// Clients and test bodies are free to send any bytes; the listing is JSON.
std::string ValidUtf8(std::string_view in) {
  std::string out(in);
  text::RepairUtf8(out);
  return out;
}

}  // namespace

void RequestLog::Add(RecordedRequest request) {
  request.bodyBytes = std::max(request.bodyBytes, request.body.size());
  if (request.body.size() > kMaxRecordedBodyBytes) request.body.resize(kMaxRecordedBodyBytes);
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  if (requests_.size() == capacity_) requests_.pop_front();
  requests_.push_back(std::move(request));
}

void RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t RequestLog::Size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::string RequestLog::ToJson() const {
  boost::json::array list;
  {
    std::lock_guard lock(mutex_);
    list.reserve(requests_.size());
    for (const RecordedRequest& r : requests_) {
      boost::json::array headers;
      for (const auto& [name, value] : r.headers) {
        headers.push_back(boost::json::array{ValidUtf8(name), ValidUtf8(value)});
      }
      list.push_back(boost::json::object{
          {"method", ValidUtf8(r.method)},
          {"path", ValidUtf8(r.target)},
          {"headers", std::move(headers)},
          {"body", ValidUtf8(r.body)},
          {"bodyBytes", r.bodyBytes},
      });
    }
  }
  return boost::json::serialize(list);
}

}  // namespace sim
