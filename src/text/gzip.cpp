#include "text/gzip.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace text {
namespace {

constexpr int kDefaultLevel = 6;

// Bodies at least twice this size are compressed in pieces of about this size
// on several threads, each piece a gzip member of its own: a gzip stream may
// hold several members one after another, and readers decode them as one
// body. Smaller bodies stay one member.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPieces = 8;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// One member: where its input is and where its output went. Output buffers
// are left uninitialised; only the compressed bytes are ever read.
struct Piece {
  std::string_view input;
  std::unique_ptr<char[]> output;
  std::size_t capacity = 0;
  std::size_t size = 0;  // 0: the piece could not be compressed
};

// The output buffer is made beforehand, on the thread that called
// GzipInPlace: its memory then comes from where the reply's is freed and
// taken again, whichever thread compresses the piece.
void CompressPiece(Piece& piece) {
  if (!piece.output) return;
  const Compressor compressor(libdeflate_alloc_compressor(kDefaultLevel));
  if (!compressor) return;
  piece.size = libdeflate_gzip_compress(compressor.get(), piece.input.data(), piece.input.size(),
                                        piece.output.get(), piece.capacity);
}

// The split depends on the size alone, so a body compresses to the same
// bytes on every machine; only how many run at once depends on the cores.
std::size_t PieceCount(std::size_t bytes) {
  if (bytes < 2 * kPieceBytes) return 1;
  return std::min(bytes / kPieceBytes, kMaxPieces);
}

// Compresses pieces `first`, `first + stride`, ... of `pieces`.
void CompressEvery(std::vector<Piece>& pieces, std::size_t first, std::size_t stride) {
  for (std::size_t i = first; i < pieces.size(); i += stride) CompressPiece(pieces[i]);
}

}  // namespace

bool GzipInPlace(std::string& body, sys::ThreadCrew* crew, std::string* spent) {
  const std::size_t count = PieceCount(body.size());
  std::vector<Piece> pieces(count);
  const std::size_t share = body.size() / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * share;
    pieces[i].input = std::string_view(body).substr(at, i + 1 == count ? std::string::npos : share);
  }
  {
    const Compressor sizing(libdeflate_alloc_compressor(kDefaultLevel));
    if (!sizing) return false;
    for (Piece& piece : pieces) {
      piece.capacity = libdeflate_gzip_compress_bound(sizing.get(), piece.input.size());
      piece.output.reset(new (std::nothrow) char[piece.capacity]);
      if (!piece.output) return false;
    }
  }

  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(count, cores);
  if (workers > 1) {
    // Without a crew of the caller's, the pieces run on a crew of their own.
    std::optional<sys::ThreadCrew> ownCrew;
    if (crew == nullptr) crew = &ownCrew.emplace();
    std::vector<std::function<void()>> tasks;
    for (std::size_t w = 0; w < workers; ++w) {
      tasks.emplace_back([&pieces, w, workers] { CompressEvery(pieces, w, workers); });
    }
    sys::RunAll(*crew, tasks);
  } else {
    CompressEvery(pieces, 0, 1);
  }

  std::size_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.size == 0) return false;
    total += piece.size;
  }
  std::string compressed;
  compressed.reserve(total);
  for (const Piece& piece : pieces) compressed.append(piece.output.get(), piece.size);
  body.swap(compressed);
  if (spent != nullptr) *spent = std::move(compressed);
  return true;
}

}  // namespace text
