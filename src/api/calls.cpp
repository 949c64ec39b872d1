#include "api/calls.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_client.hpp"
#include "api/request.hpp"
#include "api/settings.hpp"
#include "logger/logger.hpp"
#include "text/case_fold.hpp"

namespace common {
namespace {

constexpr std::string_view kConnectFail = "connect fail:";
constexpr std::string_view kBodyFail = "Parse body failure :";
constexpr std::string_view kLocation = "location:";
constexpr std::size_t kMaxLanes = 2;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append hands back the same head, or null when it could not add.
bool AppendHeader(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// Drops spaces and tabs at both ends and the CR/LF that ends a header line.
std::string_view TrimBlanksAndLineEnd(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One call in flight. Heap-allocated so the pointers handed to libcurl stay
// put while the list of calls changes.
struct Transfer {
  std::size_t index = 0;
  Request request;
  HTTPClient easy;
  HeaderList headers;
  CURLM* multi = nullptr;  // set while the handle is attached
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::string body;
  std::size_t maxBodyBytes = 0;
  bool bodyOverCap = false;
  // Shared by the calls of one run: the storage of their bodies held now.
  std::atomic<std::size_t>* heldBodyBytes = nullptr;
  std::size_t maxHeldBodyBytes = 0;
  bool heldOverCap = false;
  bool outOfMemory = false;
  // The final reply's status line and headers have arrived: from here on a
  // failure is one of reading the body, not of getting a reply.
  bool replyArrived = false;
  bool sawLocation = false;
  std::source_location site;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr) curl_multi_remove_handle(multi, easy.get());
  }
};

std::size_t OnHeaderLine(char* data, std::size_t, std::size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 1xx); nothing of an earlier
    // one belongs to the result.
    t.replyArrived = false;
    t.sawLocation = false;
    t.body.clear();
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    bool followed = status >= 300 && status < 400 && t.sawLocation;
    t.replyArrived = status >= 200 && !followed;
  } else if (text::EqualFold(line.substr(0, kLocation.size()), kLocation)) {
    t.sawLocation = !TrimBlanksAndLineEnd(line.substr(9)).empty();
  }
  return size;
}

// Adds `bytes` to what the calls of one run hold unless that passes `cap`.
bool Claim(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t cap) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

// Takes `bytes` back, never below zero.
void Release(std::atomic<std::size_t>& held, std::size_t bytes) {
  std::size_t now = held.load(std::memory_order_relaxed);
  while (!held.compare_exchange_weak(now, now - std::min(now, bytes), std::memory_order_relaxed)) {
  }
}

// The cap applies to the bytes as delivered, after gunzip, so neither a reply
// without a length nor a small compressed bomb can grow the buffer past it.
std::size_t OnBodyBytes(char* data, std::size_t, std::size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (size > t.maxBodyBytes - t.body.size()) {
    t.bodyOverCap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const std::size_t before = t.body.capacity();
  std::size_t wanted = t.body.size() + size;
  if (t.body.empty() && before < size) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::size_t hint = length > 0 ? static_cast<std::size_t>(length) : 0;
    wanted = std::min(std::max(hint, size), t.maxBodyBytes);
  }
  // What the body needs now is claimed before it grows; the storage it then
  // really takes (growth rounds up) is what counts against later bytes.
  const std::size_t claimed = wanted > before ? wanted - before : 0;
  if (claimed > 0 && !Claim(*t.heldBodyBytes, claimed, t.maxHeldBodyBytes)) {
    t.heldOverCap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // No exception may cross libcurl's C frames.
  try {
    if (t.body.empty() && wanted > before) t.body.reserve(wanted);
    t.body.append(data, size);
  } catch (const std::bad_alloc&) {
    Release(*t.heldBodyBytes, claimed);
    t.outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const std::size_t grown = t.body.capacity() - std::min(before, t.body.capacity());
  if (grown >= claimed) {
    *t.heldBodyBytes += grown - claimed;
  } else {
    Release(*t.heldBodyBytes, claimed - grown);
  }
  return size;
}

// Failure lines name RunCalls as their caller, whichever step failed.
CallResult Fail(const std::source_location& site, std::string_view prefix, std::string text) {
  sys::Error error{std::move(text)};
  logger::Std().LogPrint(logger::At(logger::Level::Error, site), prefix, error);
  return CallResult{std::move(error), {}};
}

std::string CurlCause(const Transfer& t, CURLcode code) {
  std::string_view buffer(t.errorText.data());
  return buffer.empty() ? curl_easy_strerror(code) : std::string(TrimBlanksAndLineEnd(buffer));
}

// A call as it ended on its transfer loop. The failure line of the step that
// failed (`step` + the error) is written by the thread that hands the result
// on, right before the scrape cycle's own line about it, so the two stay
// together in the log.
struct Ended {
  CallResult result;
  std::string_view step;  // empty for a call that worked
};

Ended Failed(std::string_view step, std::string text) {
  return Ended{CallResult{sys::Error{std::move(text)}, {}}, step};
}

Ended Outcome(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return Ended{CallResult{std::nullopt, std::move(t.body), status}, {}};
  }
  if (!t.replyArrived) return Failed(kConnectFail, SendErrorPrefix(t.request) + CurlCause(t, code));
  if (t.bodyOverCap) {
    return Failed(kBodyFail, "reply body exceeds " + std::to_string(t.maxBodyBytes) + " bytes");
  }
  if (t.heldOverCap) {
    return Failed(kBodyFail, "reply bodies of the calls in flight exceed " +
                                 std::to_string(t.maxHeldBodyBytes) + " bytes together");
  }
  if (t.outOfMemory) return Failed(kBodyFail, "out of memory reading the reply body");
  // A reply cut short before its announced length.
  if (code == CURLE_PARTIAL_FILE) return Failed(kBodyFail, "unexpected EOF");
  return Failed(kBodyFail, CurlCause(t, code));
}

// Steps up to sending: the request, its bearer header, a client set up for
// it. Returns the failed call's result when it cannot be sent.
std::optional<CallResult> Prepare(Transfer& t, std::string_view apiAddress, const CallRequest& call,
                                  const CallLimits& limits) {
  if (sys::MaybeError error = NewRequest(apiAddress, call.path, call.body, t.request)) {
    return Fail(t.site, "get " + std::string(call.path) + " fail :", std::move(error->text));
  }
  AttachBearerHeader(&t.request);
  if (sys::MaybeError error = CheckHeaderValues(t.request)) {
    return Fail(t.site, kConnectFail, std::move(error->text));
  }
  t.easy = NewHTTPClient();
  if (!t.easy) return Fail(t.site, kConnectFail, SendErrorPrefix(t.request) + "out of memory");

  // curl adds "Accept: */*", a form Content-Type for a POST body and, for
  // larger bodies, "Expect: 100-continue"; calls send none of them.
  bool listed = true;
  for (const char* removed : {"Content-Type:", "Accept:", "Expect:"}) {
    listed = listed && AppendHeader(t.headers, removed);
  }
  for (const auto& [name, value] : t.request.header) {
    listed =
        listed && AppendHeader(t.headers, name + ": " + std::string(TrimBlanksAndLineEnd(value)));
  }
  if (!listed) return Fail(t.site, kConnectFail, SendErrorPrefix(t.request) + "out of memory");

  CURL* h = t.easy.get();
  t.maxBodyBytes = limits.maxBodyBytes;
  t.maxHeldBodyBytes = limits.maxHeldBodyBytes;
  long timeoutMs =
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Never a null pointer: with none, libcurl would read the body from stdin.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.request.body.empty() ? "" : t.request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBodyBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  return std::nullopt;
}

}  // namespace

namespace {

// Finished calls on their way from the transfer lanes to the thread that
// called RunCalls, which hands them to onDone one after the other.
class Handoff {
 public:
  struct Finished {
    std::size_t index;
    Ended ended;
    std::size_t bodyStorage;  // what the body held while it was read
  };

  void Put(Finished finished) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(finished));
    }
    ready_.notify_one();
  }

  Finished Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    Finished finished = std::move(queue_.front());
    queue_.pop_front();
    return finished;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Finished> queue_;
};

// Closes the call's connection and passes its result on.
void Finish(std::unique_ptr<Transfer> t, Ended ended, Handoff& handoff) {
  const std::size_t bodyStorage = std::max(t->body.capacity(), ended.result.body.capacity());
  const std::size_t index = t->index;
  t.reset();  // the connection is closed before the caller sees the reply
  handoff.Put({index, std::move(ended), bodyStorage});
}

// One transfer loop over some of the calls; runs until each has ended.
void DriveLane(std::vector<std::unique_ptr<Transfer>> calls, Handoff& handoff) {
  MultiHandle multi(curl_multi_init());
  std::size_t pending = 0;
  for (auto& t : calls) {
    CURLMcode code =
        multi ? curl_multi_add_handle(multi.get(), t->easy.get()) : CURLM_OUT_OF_MEMORY;
    if (code != CURLM_OK) {
      Ended failed = Failed(kConnectFail, SendErrorPrefix(t->request) + curl_multi_strerror(code));
      Finish(std::move(t), std::move(failed), handoff);
      continue;
    }
    t->multi = multi.get();
    ++pending;
  }
  while (pending > 0) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        const auto* done = reinterpret_cast<const Transfer*>(owner);
        for (auto& t : calls) {
          if (t.get() != done) continue;
          Ended ended = Outcome(*t, message->data.result);
          --pending;
          Finish(std::move(t), std::move(ended), handoff);
          break;
        }
      }
      if (pending == 0) break;
      code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    if (code != CURLM_OK) {
      // The loop itself broke down; every call still in flight fails with it.
      for (auto& t : calls) {
        if (!t) continue;
        Ended failed =
            Failed(kConnectFail, SendErrorPrefix(t->request) + curl_multi_strerror(code));
        --pending;
        Finish(std::move(t), std::move(failed), handoff);
      }
    }
  }
}

}  // namespace

// TLS handshakes are CPU work, so a few loops on several cores finish the
// calls sooner than one; more than a few make the TLS library's shared tables
// the bottleneck, which costs CPU without saving time.
std::size_t TransferLoops(std::size_t calls) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({calls, cores, kMaxLanes}));
}

void RunCalls(std::string_view apiAddress, std::span<const CallRequest> requests,
              const CallLimits& limits,
              const std::function<void(std::size_t index, CallResult&& result)>& onDone,
              std::span<sys::ThreadCrew> crews) {
  GlobalInit();
  // Without crews of the caller's, the loops run on crews of this run alone.
  std::vector<sys::ThreadCrew> ownCrews(crews.empty() ? TransferLoops(requests.size()) : 0);
  if (crews.empty()) crews = ownCrews;
  const std::source_location site = std::source_location::current();
  std::atomic<std::size_t> heldBodyBytes = 0;
  Handoff handoff;
  const std::size_t laneCount = std::max<std::size_t>(1, std::min(crews.size(), requests.size()));
  std::vector<std::vector<std::unique_ptr<Transfer>>> lanes(laneCount);
  std::size_t expected = 0;
  std::size_t nextLane = 0;

  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto t = std::make_unique<Transfer>();
    t->index = i;
    t->site = site;
    t->heldBodyBytes = &heldBodyBytes;
    if (std::optional<CallResult> failed = Prepare(*t, apiAddress, requests[i], limits)) {
      t.reset();
      onDone(i, std::move(*failed));
      continue;
    }
    lanes[nextLane].push_back(std::move(t));
    nextLane = (nextLane + 1) % laneCount;
    ++expected;
  }

  sys::Countdown lanesDone(laneCount);
  for (std::size_t lane = 0; lane < laneCount; ++lane) {
    auto& calls = lanes[lane];
    if (calls.empty()) {
      lanesDone.Done();
      continue;
    }
    // `lanes` outlives every lane; the calls stay where they are should no
    // thread start.
    const sys::MaybeError refused = crews[lane].Start([&calls, &handoff, &lanesDone] {
      DriveLane(std::move(calls), handoff);
      lanesDone.Done();
    });
    if (!refused) continue;
    // No thread for these calls: they fail, the others go on.
    for (auto& t : calls) {
      Ended failed =
          Failed(kConnectFail, SendErrorPrefix(t->request) +
                                   "cannot start a thread for the call: " + refused->text);
      Finish(std::move(t), std::move(failed), handoff);
    }
    lanesDone.Done();
  }

  // Replies are handed on here, one at a time, as they complete, while the
  // lanes go on with the other calls. Every lane is joined before returning,
  // even when onDone throws.
  std::exception_ptr thrown;
  for (std::size_t received = 0; received < expected; ++received) {
    Handoff::Finished finished = handoff.Take();
    CallResult& result = finished.ended.result;
    if (!finished.ended.step.empty()) {
      logger::Std().LogPrint(logger::At(logger::Level::Error, site), finished.ended.step,
                             *result.error);
    }
    if (!thrown) {
      try {
        onDone(finished.index, std::move(result));
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    result = {};
    Release(heldBodyBytes, finished.bodyStorage);
  }
  lanesDone.Wait();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace common
