#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // At most kMaxRecordedBodyBytes of the body; bodyBytes is its full length.
  std::string body;
  std::size_t bodyBytes = 0;
  // Microseconds on the system's monotonic clock: when the connection was
  // accepted, when the request was read, when its reply was written (0 until
  // then). Benchmarks take the span of one scrape's calls from these.
  std::int64_t acceptedUs = 0;
  std::int64_t receivedUs = 0;
  std::int64_t answeredUs = 0;
};

// The monotonic clock the timestamps above are read from.
std::int64_t MonotonicMicros();

inline constexpr std::size_t kMaxRecordedRequests = 10'000;
inline constexpr std::size_t kMaxRecordedBodyBytes = 8u << 10;

// The most recent requests the API endpoint received, oldest first; safe for
// concurrent use.
class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity = kMaxRecordedRequests) : capacity_(capacity) {}

  // Truncates the body to kMaxRecordedBodyBytes and drops the oldest entry
  // once the log is full. Returns the entry's sequence number.
  std::uint64_t Add(RecordedRequest request);
  // Sets answeredUs of entry `sequence`, if it is still in the log.
  void MarkAnswered(std::uint64_t sequence, std::int64_t answeredUs);
  void Clear();
  std::size_t Size() const;

  // [{"method":..,"path":..,"headers":[[name,value],..],"body":..,"bodyBytes":..},..]
  // Text that is not valid UTF-8 is repaired so the listing is always JSON.
  std::string ToJson() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> requests_;
  std::uint64_t nextSequence_ = 0;  // sequence number of the entry after the last one
};

}  // namespace sim
