// Buffers for secret bytes. Every allocation they make is wiped (sodium_memzero) over its
// whole capacity before it is freed, so reallocation, shrinking and destruction leave no
// copy behind. They have no conversion to std::string, no stream output and no JSON form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

// Wipes memory the compiler may not optimise away.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }
// Wipes a std::string or vector over its whole capacity (spare capacity included).
void wipe_string(std::string& text);
void wipe_bytes(Bytes& bytes);

// Constant-time equality of two equally long byte ranges (false when lengths differ).
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A growable secret byte buffer. clear() and the destructor wipe the whole capacity.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : bytes_(size) {}
  explicit SecureBuffer(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecureBuffer(const SecureBuffer&) = default;
  SecureBuffer& operator=(const SecureBuffer& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecureBuffer(SecureBuffer&&) noexcept = default;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecureBuffer() { clear(); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }
  [[nodiscard]] ByteView view() const { return bytes_; }
  // Only for handing to a library that takes text (a passphrase to a KDF, say).
  [[nodiscard]] std::string_view text_view() const { return as_text(view()); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  void resize(std::size_t size) { bytes_.resize(size); }
  void reserve(std::size_t size) { bytes_.reserve(size); }
  void append(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
  // Wipes and releases everything.
  void clear() {
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  friend bool operator==(const SecureBuffer& a, const SecureBuffer& b) {
    return constant_time_equal(a.view(), b.view());
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// Secret text (a passphrase, a device secret) kept in a SecureBuffer.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view text) : buffer_(as_bytes(text)) {}
  [[nodiscard]] std::string_view view() const { return buffer_.text_view(); }
  [[nodiscard]] std::size_t size() const { return buffer_.size(); }
  [[nodiscard]] bool empty() const { return buffer_.empty(); }
  void clear() { buffer_.clear(); }
  friend bool operator==(const SecureString&, const SecureString&) = default;

 private:
  SecureBuffer buffer_;
};

// A fixed-size secret (a key, a seed) wiped on destruction and on move-from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe_now(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe_now();
    }
    return *this;
  }
  ~SecretArray() { wipe_now(); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> view() const { return bytes_; }
  void wipe_now() { wipe(bytes_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) { return constant_time_equal(a.view(), b.view()); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

}  // namespace ruded::crypto
