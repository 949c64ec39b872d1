/*
 * Compresses in one call into a buffer sized for the worst case, then cuts it to the bytes
 * written; the result is empty if no compressor could be allocated.
 */
#include "gzip.hpp"

#include <libdeflate.h>

#include <memory>

namespace sim {

std::string Gzip(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
  if (!compressor) return {};
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t size =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(size);
  return out;
}

}  // namespace sim
