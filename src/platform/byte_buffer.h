// A contiguous, growable run of bytes: what binary messages, their attachments and recordings are held in
// on their way from the socket to a file.
//
// Unlike std::vector it can grow without moving what it already holds: a large buffer (kMappedBytes or
// more) is a mapping of its own (platform/page_mapping.h), which on Linux grows by moving page-table
// entries rather than bytes. So a 200 MiB message can grow as its bytes arrive, a step at a time, and never
// costs a copy of what has arrived (where the system cannot move pages, each geometric growth step copies
// once); `extend` adds bytes without writing them, for a read straight into the buffer. A large buffer is
// given back in pieces, so that freeing one never holds the process's address-space lock for long (which
// other threads' allocations wait on). Smaller buffers live on the heap.
//
// Values copy deeply and compare by content, as std::vector<std::uint8_t> does (whose interface it
// follows where the code needs one). One thread at a time; allocation failure throws std::bad_alloc.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>

namespace kivo {

class ByteBuffer {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  // Buffers of at least this capacity are mappings of their own.
  static constexpr std::size_t kMappedBytes = 1 << 20;

  ByteBuffer() noexcept = default;
  // `n` bytes of `value`.
  explicit ByteBuffer(std::size_t n, std::uint8_t value = 0);
  ByteBuffer(std::initializer_list<std::uint8_t> bytes) : ByteBuffer(bytes.begin(), bytes.end()) {}
  template <std::input_iterator It>
  ByteBuffer(It first, It last) {
    assign(first, last);
  }
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1) {
      append(std::to_address(first), static_cast<std::size_t>(last - first));
    } else {
      for (; first != last; ++first) push_back(static_cast<std::uint8_t>(*first));
    }
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::uint8_t& front() noexcept { return data_[0]; }
  const std::uint8_t& front() const noexcept { return data_[0]; }
  std::uint8_t& back() noexcept { return data_[size_ - 1]; }
  const std::uint8_t& back() const noexcept { return data_[size_ - 1]; }

  // Makes the capacity at least `n`; what the buffer holds stays where it is when the buffer is mapped
  // before and after (its address may change, its bytes are not copied).
  void reserve(std::size_t n);
  // Adds `n` bytes at the end without writing them (their values are unspecified) and returns where they
  // start. Grows the capacity as push_back would when it must; call reserve first to choose the step.
  std::uint8_t* extend(std::size_t n);
  // Shrinks to `n` bytes, or grows to them with new bytes of `value`.
  void resize(std::size_t n, std::uint8_t value = 0);
  // Empties the buffer, keeping its capacity.
  void clear() noexcept { size_ = 0; }
  void push_back(std::uint8_t byte);
  void append(const void* bytes, std::size_t n);
  // Inserts [first, last) before `pos`.
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::size_t at = static_cast<std::size_t>(pos - data_);
    if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1) {
      if (at == size_) {
        append(std::to_address(first), static_cast<std::size_t>(last - first));
        return data_ + at;
      }
    }
    ByteBuffer middle(first, last);
    ByteBuffer rest(data_ + at, data_ + size_);
    size_ = at;
    append(middle.data(), middle.size());
    append(rest.data(), rest.size());
    return data_ + at;
  }
  iterator insert(const_iterator pos, std::initializer_list<std::uint8_t> bytes) {
    return insert(pos, bytes.begin(), bytes.end());
  }
  void swap(ByteBuffer& other) noexcept;

  operator std::span<const std::uint8_t>() const noexcept { return {data_, size_}; }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept;
  friend std::strong_ordering operator<=>(const ByteBuffer& a, const ByteBuffer& b) noexcept;

 private:
  // Moves the storage to a capacity of `n` (at least size_).
  void reallocate(std::size_t n);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // as reserved; a mapping is this rounded up to whole pages
  bool mapped_ = false;
};

}  // namespace kivo
