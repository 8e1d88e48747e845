// The byte buffer that messages and recordings are held in: what it holds survives growth from the heap
// into a mapping and of the mapping itself, it copies and compares by content, and the vector operations
// the code uses behave as std::vector's do.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/json.h"

using kivo::ByteBuffer;

namespace {

// Byte i of a pattern that shows misplaced bytes.
std::uint8_t at(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); }

bool holds_pattern(const ByteBuffer& b, std::size_t n) {
  if (b.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != at(i)) return false;
  return true;
}

TEST(ByteBuffer, KeepsItsBytesWhileGrowingFromTheHeapIntoAMapping) {
  // Steps as a message reader takes them: reserve a capacity, then fill it a read at a time, across the
  // size where the buffer moves from the heap into a mapping of its own and on as the mapping grows.
  const std::size_t total = 5 * ByteBuffer::kMappedBytes + 12345;
  ByteBuffer b;
  std::size_t cap = 1000;
  while (b.size() < total) {
    cap = std::min(total, cap * 2);
    b.reserve(cap);
    EXPECT_EQ(b.capacity(), cap);
    while (b.size() < cap) {
      const std::size_t n = std::min<std::size_t>(cap - b.size(), 70001);
      const std::size_t from = b.size();
      std::uint8_t* p = b.extend(n);
      ASSERT_EQ(p, b.data() + from);
      for (std::size_t i = 0; i < n; ++i) p[i] = at(from + i);
    }
    ASSERT_TRUE(holds_pattern(b, b.size())) << b.size();
  }
  // A read that brought fewer bytes than offered gives the rest back.
  b.resize(total - 5);
  EXPECT_TRUE(holds_pattern(b, total - 5));
}

TEST(ByteBuffer, CopiesMovesAndComparesByContent) {
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, 2 * ByteBuffer::kMappedBytes + 1}) {
    SCOPED_TRACE(n);
    ByteBuffer a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(at(i));
    ByteBuffer copy = a;
    EXPECT_EQ(copy, a);
    if (n > 0) {
      EXPECT_NE(copy.data(), a.data());
    }
    const std::uint8_t* where = a.data();
    ByteBuffer moved = std::move(a);
    EXPECT_EQ(moved.data(), where);  // a move hands the storage over
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved, copy);
    a = moved;  // a moved-from buffer can be assigned again
    EXPECT_EQ(a, copy);
  }
  EXPECT_LT((ByteBuffer{1, 2}), (ByteBuffer{1, 2, 0}));
  EXPECT_LT((ByteBuffer{1, 2, 9}), (ByteBuffer{1, 3}));
  EXPECT_NE((ByteBuffer{1, 2}), (ByteBuffer{1, 3}));
}

TEST(ByteBuffer, VectorOperations) {
  ByteBuffer b(3, 7);
  EXPECT_EQ(b, (ByteBuffer{7, 7, 7}));
  b.insert(b.begin() + 1, {1, 2});
  EXPECT_EQ(b, (ByteBuffer{7, 1, 2, 7, 7}));
  const std::vector<std::uint8_t> tail{8, 9};
  b.insert(b.end(), tail.begin(), tail.end());
  EXPECT_EQ(b, (ByteBuffer{7, 1, 2, 7, 7, 8, 9}));
  b.resize(9, 5);
  EXPECT_EQ(b, (ByteBuffer{7, 1, 2, 7, 7, 8, 9, 5, 5}));
  b.resize(2);
  EXPECT_EQ(b, (ByteBuffer{7, 1}));

  // Appending a buffer's own bytes, also when that makes it grow (and perhaps move).
  ByteBuffer self(ByteBuffer::kMappedBytes - 10, 0);
  std::iota(self.begin(), self.end(), std::uint8_t{0});
  const ByteBuffer before = self;
  self.append(self.data(), self.size());
  ASSERT_EQ(self.size(), 2 * before.size());
  EXPECT_EQ(ByteBuffer(self.begin(), self.begin() + before.size()), before);
  EXPECT_EQ(ByteBuffer(self.begin() + before.size(), self.end()), before);

  b.clear();
  EXPECT_TRUE(b.empty());
}

TEST(ByteBuffer, JsonBinaryValuesHoldTheBufferItself) {
  ByteBuffer big(3 * ByteBuffer::kMappedBytes, 0x5a);
  const std::uint8_t* where = big.data();
  kivo::Json j = kivo::Json::binary(std::move(big));
  EXPECT_EQ(j.get_binary().data(), where);
  kivo::Json copy = j;
  EXPECT_EQ(copy, j);
  EXPECT_EQ(kivo::Json::binary({1, 2}).dump(), R"({"bytes":[1,2],"subtype":null})");
}

}  // namespace
