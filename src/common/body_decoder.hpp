#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Bytes handed on at once while a body is read or inflated: a few TLS records.
inline constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// The read step's texts for a body past its limit, for one that the process's
// memory budget has no room for (a body held or what it decodes to), and for
// one that memory could not hold.
std::string BodyLimitText(std::size_t limit);
std::string MemoryBudgetText(std::size_t limit);
inline constexpr std::string_view kBodyOutOfMemory = "out of memory reading the reply body";

// Undoes the body's content coding as it arrives: none, or gzip/deflate
// (several gzip members one after another count as one body).
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder();

  // `coding` is the reply's Content-Encoding.
  sys::MaybeError Start(std::string_view coding);
  bool Decodes() const noexcept { return active_; }
  sys::MaybeError Feed(std::string_view in, ReplyBody& body);
  // The body has ended: a compressed one must have ended with it.
  sys::MaybeError Finish() const;

 private:
  z_stream stream_{};
  bool active_ = false;
  bool ended_ = false;
  bool fed_ = false;
  std::unique_ptr<char[]> out_;
};

}  // namespace common
