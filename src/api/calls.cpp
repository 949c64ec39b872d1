#include "api/calls.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <string>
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
  std::size_t* heldBodyBytes = nullptr;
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
  // What the body needs now, checked before it grows; the storage it then
  // really takes (growth rounds up) is what counts against later bytes.
  if (wanted > before && wanted - before > t.maxHeldBodyBytes - *t.heldBodyBytes) {
    t.heldOverCap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // No exception may cross libcurl's C frames.
  try {
    if (t.body.empty() && wanted > before) t.body.reserve(wanted);
    t.body.append(data, size);
  } catch (const std::bad_alloc&) {
    t.outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  *t.heldBodyBytes += t.body.capacity() - std::min(before, t.body.capacity());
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

CallResult Outcome(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return CallResult{std::nullopt, std::move(t.body), status};
  }
  if (!t.replyArrived)
    return Fail(t.site, kConnectFail, SendErrorPrefix(t.request) + CurlCause(t, code));
  if (t.bodyOverCap) {
    return Fail(t.site, kBodyFail,
                "reply body exceeds " + std::to_string(t.maxBodyBytes) + " bytes");
  }
  if (t.heldOverCap) {
    return Fail(t.site, kBodyFail,
                "reply bodies of the calls in flight exceed " + std::to_string(t.maxHeldBodyBytes) +
                    " bytes together");
  }
  if (t.outOfMemory) return Fail(t.site, kBodyFail, "out of memory reading the reply body");
  // A reply cut short before its announced length.
  if (code == CURLE_PARTIAL_FILE) return Fail(t.site, kBodyFail, "unexpected EOF");
  return Fail(t.site, kBodyFail, CurlCause(t, code));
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

void RunCalls(std::string_view apiAddress, std::span<const CallRequest> requests,
              const CallLimits& limits,
              const std::function<void(std::size_t index, CallResult&& result)>& onDone) {
  GlobalInit();
  const std::source_location site = std::source_location::current();
  MultiHandle multi(curl_multi_init());
  // Slot i holds call i while it is in flight. A finished handle leads back to
  // its call through the pointer stored as the handle's private data.
  std::vector<std::unique_ptr<Transfer>> inFlight(requests.size());
  std::size_t pending = 0;
  std::size_t heldBodyBytes = 0;

  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto t = std::make_unique<Transfer>();
    t->index = i;
    t->site = site;
    t->heldBodyBytes = &heldBodyBytes;
    std::optional<CallResult> failed = Prepare(*t, apiAddress, requests[i], limits);
    if (!failed && !multi) {
      failed = Fail(site, kConnectFail, SendErrorPrefix(t->request) + "out of memory");
    }
    if (!failed) {
      if (CURLMcode code = curl_multi_add_handle(multi.get(), t->easy.get()); code != CURLM_OK) {
        failed = Fail(site, kConnectFail, SendErrorPrefix(t->request) + curl_multi_strerror(code));
      }
    }
    if (failed) {
      t.reset();
      onDone(i, std::move(*failed));
      continue;
    }
    t->multi = multi.get();
    inFlight[i] = std::move(t);
    ++pending;
  }

  auto finish = [&](std::size_t index, std::optional<CURLcode> code, std::string_view multiError) {
    std::unique_ptr<Transfer> t = std::move(inFlight[index]);
    --pending;
    CallResult result =
        code ? Outcome(*t, *code)
             : Fail(site, kConnectFail, SendErrorPrefix(t->request) + std::string(multiError));
    const std::size_t bodyStorage = std::max(t->body.capacity(), result.body.capacity());
    t.reset();  // the connection is closed before the caller sees the reply
    onDone(index, std::move(result));
    heldBodyBytes -= std::min(heldBodyBytes, bodyStorage);
  };

  while (pending > 0) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        const auto* t = reinterpret_cast<const Transfer*>(owner);
        if (t != nullptr && inFlight[t->index].get() == t) {
          finish(t->index, message->data.result, {});
        }
      }
      if (pending == 0) break;
      code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    if (code != CURLM_OK) {
      // The loop itself broke down; every call still in flight fails with it.
      for (std::size_t i = 0; i < inFlight.size(); ++i) {
        if (inFlight[i]) finish(i, std::nullopt, curl_multi_strerror(code));
      }
    }
  }
}

}  // namespace common
