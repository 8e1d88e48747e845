#include "platform/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/page_mapping.h"

namespace kivo {

namespace {

std::size_t round_to_pages(std::size_t n) {
  const std::size_t page = pages::page_size();
  if (n > SIZE_MAX - page) throw std::bad_alloc();
  return (n + page - 1) / page * page;
}

}  // namespace

ByteBuffer::ByteBuffer(std::size_t n, std::uint8_t value) { resize(n, value); }

ByteBuffer::ByteBuffer(const ByteBuffer& other) { append(other.data_, other.size_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) {
    ByteBuffer copy(other);
    swap(copy);
  }
  return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
  if (mapped_) {
    pages::unmap(data_, round_to_pages(capacity_));
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
}

void ByteBuffer::reallocate(std::size_t n) {
  if (n >= kMappedBytes) {
    const std::size_t length = round_to_pages(n);
    void* p = data_;
    if (mapped_) {
      const std::size_t old_length = round_to_pages(capacity_);
      if (length != old_length) p = pages::remap(data_, old_length, length, size_);
      if (p == nullptr) throw std::bad_alloc();
    } else {
      p = pages::map(length);
      if (p == nullptr) throw std::bad_alloc();
      if (size_ > 0) std::memcpy(p, data_, size_);
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
    return;
  }
  // Only growth comes here, so a mapped buffer never goes back to the heap.
  void* p = std::realloc(data_, n);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = n;
}

void ByteBuffer::reserve(std::size_t n) {
  if (n > capacity_) reallocate(n);
}

std::uint8_t* ByteBuffer::extend(std::size_t n) {
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + n;
  if (needed > capacity_) reallocate(std::max({needed, 2 * capacity_, std::size_t{64}}));
  std::uint8_t* at = data_ + size_;
  size_ = needed;
  return at;
}

void ByteBuffer::resize(std::size_t n, std::uint8_t value) {
  if (n <= size_) {
    size_ = n;
    return;
  }
  const std::size_t extra = n - size_;
  std::memset(extend(extra), value, extra);
}

void ByteBuffer::push_back(std::uint8_t byte) { *extend(1) = byte; }

void ByteBuffer::append(const void* bytes, std::size_t n) {
  if (n == 0) return;
  // The bytes may be this buffer's own, which growing can move.
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  const bool own = src >= data_ && src < data_ + size_;
  const std::size_t offset = own ? static_cast<std::size_t>(src - data_) : 0;
  std::uint8_t* at = extend(n);
  std::memmove(at, own ? data_ + offset : src, n);
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

std::strong_ordering operator<=>(const ByteBuffer& a, const ByteBuffer& b) noexcept {
  const std::size_t common = std::min(a.size_, b.size_);
  const int c = common == 0 ? 0 : std::memcmp(a.data_, b.data_, common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size_ <=> b.size_;
}

}  // namespace kivo
