/*
 * Keeps a bounded history of requests in memory and renders it as JSON. Add stores an entry and
 * returns a sequence number, which MarkAnswered takes later to fill in the reply time. Entries
 * don't store their number: it follows from their position and nextSequence_, so one mutex guards
 * both the queue and the counter.
 */
#include "request_log.hpp"

#include <chrono>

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

std::int64_t MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t RequestLog::Add(RecordedRequest request) {
  // Must run before the cut below: a 10,000-byte body keeps 8,192 bytes but still reports 10,000.
  // A larger count already set by the caller is kept.
  request.bodyBytes = std::max(request.bodyBytes, request.body.size());
  if (request.body.size() > kMaxRecordedBodyBytes) request.body.resize(kMaxRecordedBodyBytes);
  std::lock_guard lock(mutex_);
  const std::uint64_t sequence = nextSequence_++;
  if (capacity_ == 0) return sequence;
  if (requests_.size() == capacity_) requests_.pop_front();
  requests_.push_back(std::move(request));
  return sequence;
}

void RequestLog::MarkAnswered(std::uint64_t sequence, std::int64_t answeredUs) {
  std::lock_guard lock(mutex_);
  // The entries hold the sequence numbers nextSequence_ - size() up to nextSequence_ - 1.
  const std::uint64_t first = nextSequence_ - requests_.size();
  // With nextSequence_ 12 and 10 entries, first is 2, so sequence 5 is at index 3 and sequence 1
  // has already been dropped.
  if (sequence < first || sequence >= nextSequence_) return;
  requests_[sequence - first].answeredUs = answeredUs;
}

void RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  // nextSequence_ keeps counting, so a late MarkAnswered for a cleared request cannot hit a newer
  // entry.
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
        // Pairs in an array, unlike object keys, preserve repeated headers and their order.
        headers.push_back(boost::json::array{ValidUtf8(name), ValidUtf8(value)});
      }
      list.push_back(boost::json::object{
          {"method", ValidUtf8(r.method)},
          {"path", ValidUtf8(r.target)},
          {"headers", std::move(headers)},
          {"body", ValidUtf8(r.body)},
          {"bodyBytes", r.bodyBytes},
          {"acceptedUs", r.acceptedUs},
          {"receivedUs", r.receivedUs},
          {"answeredUs", r.answeredUs},
      });
    }
  }
  return boost::json::serialize(list);
}

}  // namespace sim
