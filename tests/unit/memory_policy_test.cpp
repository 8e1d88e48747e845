#include "platform/memory_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace kivo {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator replaces glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

// A block written through, kept where the compiler cannot see it unused (it may drop a malloc and free
// pair otherwise).
void* volatile sink = nullptr;

void* touched(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  sink = block;
  return sink;
}

// A 16 MiB block freed, then a 4 MiB one: with glibc's own setting the first free raises the mapping
// threshold to 16 MiB, so the second would come from the heap, which keeps it after it is freed.
TEST(MemoryPolicy, LargeBlocksStayMappedAfterALargerOneWasFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer build has an allocator of its own";
  return_large_blocks_on_free();
  std::free(touched(16 * kLargeBlockBytes));
  const std::size_t mapped = mallinfo2().hblkhd;
  void* block = touched(4 * kLargeBlockBytes);
  EXPECT_GE(mallinfo2().hblkhd, mapped + 4 * kLargeBlockBytes);
  std::free(block);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}

}  // namespace
}  // namespace kivo
