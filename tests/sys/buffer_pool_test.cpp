#include "sys/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string WithRoom(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  s = "left over";
  return s;
}

TEST(BufferPool, TakeHandsOutTheSmallestKeptBufferWithRoomAndNoContent) {
  sys::BufferPool pool(4, kMiB, 64 * kMiB);
  pool.Give(WithRoom(8 * kMiB));
  pool.Give(WithRoom(2 * kMiB));
  pool.Give(WithRoom(4 * kMiB));
  const std::string taken = pool.Take(3 * kMiB);
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), 4 * kMiB);
  EXPECT_LT(taken.capacity(), 8 * kMiB);
  EXPECT_GE(pool.TakeLargest().capacity(), 8 * kMiB);
  // A small need gets a small buffer of its own.
  EXPECT_LT(pool.Take(1000).capacity(), kMiB);
  // Nothing kept has room for this: a new buffer of its own.
  EXPECT_GE(pool.Take(16 * kMiB).capacity(), 16 * kMiB);
  EXPECT_GE(pool.KeptBytes(), 2 * kMiB);
}

TEST(BufferPool, KeepsOnlyTheLargestBuffersUpToItsCount) {
  sys::BufferPool pool(2, kMiB, 64 * kMiB);
  pool.Give(WithRoom(kMiB / 2));  // too small to keep
  EXPECT_EQ(pool.KeptBytes(), 0u);
  pool.Give(WithRoom(2 * kMiB));
  pool.Give(WithRoom(6 * kMiB));
  pool.Give(WithRoom(4 * kMiB));  // replaces the 2 MiB one
  pool.Give(WithRoom(3 * kMiB));  // smaller than both kept: freed
  EXPECT_GE(pool.KeptBytes(), 10 * kMiB);
  EXPECT_LT(pool.KeptBytes(), 12 * kMiB);
  pool.Release();
  EXPECT_EQ(pool.KeptBytes(), 0u);
  EXPECT_TRUE(pool.TakeLargest().capacity() < kMiB);
}

TEST(BufferPool, KeepsNoMoreBytesThanItsBound) {
  sys::BufferPool pool(8, kMiB, 10 * kMiB);
  pool.Give(WithRoom(4 * kMiB));
  pool.Give(WithRoom(4 * kMiB));
  pool.Give(WithRoom(3 * kMiB));  // would pass the bound: freed
  EXPECT_LT(pool.KeptBytes(), 9 * kMiB);
  pool.Give(WithRoom(6 * kMiB));  // the two 4 MiB ones make room
  EXPECT_GE(pool.KeptBytes(), 6 * kMiB);
  EXPECT_LE(pool.KeptBytes(), 10 * kMiB);
  pool.Give(WithRoom(12 * kMiB));  // larger than the bound itself
  EXPECT_LT(pool.KeptBytes(), 11 * kMiB);
}

}  // namespace
