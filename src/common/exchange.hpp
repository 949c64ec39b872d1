#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/request.hpp"
#include "common/tls_stream.hpp"
#include "sys/error.hpp"

namespace common {

// Where the body of the final reply goes, as decoded (after gunzip).
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // The final reply's body begins; `lengthHint` is its announced length when
  // it is sent as it is.
  virtual void Begin(std::optional<std::uint64_t> lengthHint) = 0;
  // More of the body; an error stops the reading with that text.
  virtual sys::MaybeError Append(std::string_view bytes) = 0;
};

// How a call ended, as far as sending and reading go.
struct ExchangeOutcome {
  enum class Step { Done, Send, Read };
  Step step = Step::Done;
  // For Send: the cause after the request's send error prefix. For Read: the
  // whole text.
  std::string text;
  long httpStatus = 0;  // of the final reply, when there was one
};

struct ExchangeLimits {
  Deadline deadline;
  // Bytes of the final reply's body as it travels (possibly compressed).
  std::size_t maxWireBodyBytes = 0;
};

// Sends `request` with `client` on a connection of its own and reads the
// reply, following redirects: 301, 302 and 303 turn a POST into a bodiless
// GET, 307 and 308 repeat it with its body, at most ten of them, HTTPS only.
// A redirect to another host, port or scheme does not carry the Authorization
// header there. The body of the reply finally received goes to `body`.
ExchangeOutcome Exchange(const HTTPClient& client, const Request& request,
                         const ExchangeLimits& limits, ReplyBody& body);

}  // namespace common
