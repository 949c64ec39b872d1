#pragma once

#include <cstddef>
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
};

inline constexpr std::size_t kMaxRecordedRequests = 10'000;
inline constexpr std::size_t kMaxRecordedBodyBytes = 8u << 10;

// The most recent requests the API endpoint received, oldest first; safe for
// concurrent use.
class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity = kMaxRecordedRequests) : capacity_(capacity) {}

  // Truncates the body to kMaxRecordedBodyBytes and drops the oldest entry
  // once the log is full.
  void Add(RecordedRequest request);
  void Clear();
  std::size_t Size() const;

  // [{"method":..,"path":..,"headers":[[name,value],..],"body":..,"bodyBytes":..},..]
  // Text that is not valid UTF-8 is repaired so the listing is always JSON.
  std::string ToJson() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> requests_;
};

}  // namespace sim
