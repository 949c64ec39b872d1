#include "text/gzip.hpp"

#include <libdeflate.h>

#include <memory>

namespace text {

bool GzipInPlace(std::string& body) {
  constexpr int kDefaultLevel = 6;
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  if (!compressor) return false;

  std::string compressed;
  compressed.resize(libdeflate_gzip_compress_bound(compressor.get(), body.size()));
  const std::size_t size = libdeflate_gzip_compress(compressor.get(), body.data(), body.size(),
                                                    compressed.data(), compressed.size());
  if (size == 0) return false;
  compressed.resize(size);
  // The bound is about the size of the input; hand the rest back before the
  // reply sits in a send queue.
  compressed.shrink_to_fit();
  body.swap(compressed);
  return true;
}

}  // namespace text
