/*
 * Inflates a reply body piece by piece with zlib and hands the output to a ReplyBody, or passes it
 * through unchanged when there is no coding. Start comes first, then Feed for each piece, then
 * Finish, which detects a body cut short.
 */
#include "common/body_decoder.hpp"

#include <string>

#include "text/case_fold.hpp"

namespace common {

std::string BodyLimitText(std::size_t limit) {
  return "reply body exceeds " + std::to_string(limit) + " bytes";
}

std::string MemoryBudgetText(std::size_t limit) {
  return "reply bytes held and decoded over the process's memory budget of " +
         std::to_string(limit) + " bytes";
}

BodyDecoder::~BodyDecoder() {
  // Only a stream that inflateInit2 set up may be ended.
  if (active_) inflateEnd(&stream_);
}

sys::MaybeError BodyDecoder::Start(std::string_view coding) {
  if (coding.empty() || text::EqualFold(coding, "identity")) return std::nullopt;
  int windowBits = 0;
  if (text::EqualFold(coding, "gzip") || text::EqualFold(coding, "x-gzip")) {
    // In zlib, 15 is the largest window; adding 16 accepts only a gzip wrapper, adding 32 detects
    // zlib or gzip by the header.
    windowBits = 15 + 16;
  } else if (text::EqualFold(coding, "deflate")) {
    windowBits = 15 + 32;
  } else {
    return sys::Error{"unsupported content encoding \"" + std::string(coding) + "\""};
  }
  out_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
  if (inflateInit2(&stream_, windowBits) != Z_OK) return sys::Error{"out of memory"};
  active_ = true;
  return std::nullopt;
}

sys::MaybeError BodyDecoder::Feed(std::string_view in, ReplyBody& body) {
  if (!active_) return body.Append(in);
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = static_cast<uInt>(in.size());
  // Each pass yields at most 65536 bytes, so 150000 decoded bytes arrive as 65536, 65536 and
  // 18928, and the body can refuse them before more is inflated.
  while (stream_.avail_in > 0) {
    if (ended_) {
      // Another gzip member follows.
      if (inflateReset(&stream_) != Z_OK) return sys::Error{"invalid compressed data"};
      ended_ = false;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
    stream_.avail_out = static_cast<uInt>(kBodyPieceBytes);
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = kBodyPieceBytes - stream_.avail_out;
    // Output goes out before the return code is examined, as the final pass can both produce bytes
    // and end the stream.
    if (produced > 0) {
      if (sys::MaybeError error = body.Append({out_.get(), produced})) return error;
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_MEM_ERROR) {
      return sys::Error{std::string(kBodyOutOfMemory)};
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
      return sys::Error{std::string("invalid compressed data: ") +
                        (stream_.msg != nullptr ? stream_.msg : "error " + std::to_string(rc))};
    }
    fed_ = true;
  }
  return std::nullopt;
}

sys::MaybeError BodyDecoder::Finish() const {
  // A coded reply with no body at all passes, because nothing was fed.
  if (active_ && fed_ && !ended_) return sys::Error{"unexpected EOF"};
  return std::nullopt;
}

}  // namespace common
