#include "text/gzip.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <new>
#include <vector>

namespace text {
namespace {

constexpr int kDefaultLevel = 6;

// Bodies at least twice this size are compressed in pieces of at least this
// size, at most kMaxPieces of them, taken by the caller and the pool's threads
// when there is a pool; each piece is a gzip member of its own: a gzip stream may
// hold several members one after another, and readers decode them as one
// body. Smaller bodies stay one member.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPieces = 8;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// A piece's output first gets a quarter of its input's size: all pieces'
// outputs are alive at once, and room for the worst case would add as much
// memory as the text itself holds, at the peak of the reply. Exposition text
// compresses far better than that; a piece that does not fit is compressed
// once more with room for its worst case, which yields the same bytes.
constexpr std::size_t kFirstRoomShare = 4;
constexpr std::size_t kFirstRoomMinimum = 64 * 1024;

// One member: where its input is and where its output went. Output buffers
// are left uninitialised; only the compressed bytes are ever read.
struct Piece {
  std::string_view input;
  std::unique_ptr<char[]> output;
  std::size_t capacity = 0;
  std::size_t bound = 0;  // the room the worst case needs
  std::size_t size = 0;   // 0: the piece could not be compressed
};

void CompressPiece(Piece& piece) {
  if (!piece.output) return;
  const Compressor compressor(libdeflate_alloc_compressor(kDefaultLevel));
  if (!compressor) return;
  piece.size = libdeflate_gzip_compress(compressor.get(), piece.input.data(), piece.input.size(),
                                        piece.output.get(), piece.capacity);
  if (piece.size != 0 || piece.capacity >= piece.bound) return;
  piece.output.reset(new (std::nothrow) char[piece.bound]);
  if (!piece.output) return;
  piece.capacity = piece.bound;
  piece.size = libdeflate_gzip_compress(compressor.get(), piece.input.data(), piece.input.size(),
                                        piece.output.get(), piece.capacity);
}

// The split depends on the size alone, so a body compresses to the same
// bytes on every machine; only how many run at once depends on the pool.
std::size_t PieceCount(std::size_t bytes) {
  if (bytes < 2 * kPieceBytes) return 1;
  return std::min(bytes / kPieceBytes, kMaxPieces);
}

// The pieces of one body, taken one at a time by whoever comes: the caller
// and the pool's threads. Shared, since a pool thread may only get to it
// after the caller has gone.
struct Work {
  explicit Work(std::size_t count) : pieces(count), left(static_cast<std::ptrdiff_t>(count)) {}

  std::vector<Piece> pieces;
  std::atomic<std::size_t> next = 0;
  std::latch left;  // pieces not compressed yet

  void TakeAll() {
    for (std::size_t i = next++; i < pieces.size(); i = next++) {
      CompressPiece(pieces[i]);
      left.count_down();
    }
  }
};

}  // namespace

bool GzipInPlace(std::string& body, sys::ThreadPool* pool) {
  const std::size_t count = PieceCount(body.size());
  auto work = std::make_shared<Work>(count);
  std::vector<Piece>& pieces = work->pieces;
  const std::size_t share = body.size() / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * share;
    pieces[i].input = std::string_view(body).substr(at, i + 1 == count ? std::string::npos : share);
  }
  {
    const Compressor sizing(libdeflate_alloc_compressor(kDefaultLevel));
    if (!sizing) return false;
    for (Piece& piece : pieces) {
      piece.bound = libdeflate_gzip_compress_bound(sizing.get(), piece.input.size());
      piece.capacity =
          std::min(piece.bound, std::max(piece.input.size() / kFirstRoomShare, kFirstRoomMinimum));
      piece.output.reset(new (std::nothrow) char[piece.capacity]);
      if (!piece.output) return false;
    }
  }

  if (pool != nullptr && count > 1) {
    const std::size_t helpers = std::min(count - 1, pool->Threads());
    for (std::size_t i = 0; i < helpers; ++i) {
      if (pool->Submit([work] { work->TakeAll(); }) != sys::ThreadPool::Admission::kAccepted) break;
    }
  }
  // The caller compresses too, so the body is done even when every pool
  // thread is busy with other bodies.
  work->TakeAll();
  work->left.wait();

  std::size_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.size == 0) return false;
    total += piece.size;
  }
  std::string compressed;
  compressed.reserve(total);
  for (const Piece& piece : pieces) compressed.append(piece.output.get(), piece.size);
  body.swap(compressed);
  return true;
}

}  // namespace text
