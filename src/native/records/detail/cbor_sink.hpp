// Private to records/: the two byte sinks the writers are instantiated with, and the head
// encoding shared by them. AppendSink grows a Bytes buffer; CompareSink checks the bytes
// it is given against an expected encoding and remembers the first difference.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::records::detail {

// memcpy for the short keys and texts of records without a library call; longer runs go
// to memcpy.
inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// memcmp(a, b, n) == 0, without a library call for short runs.
inline bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

// Number of bytes of value 24 or more (those that take two bytes as array elements).
inline std::size_t count_wide_elements(ByteView bytes) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f, kBias = 0x6868686868686868, kHigh = 0x8080808080808080;
  std::size_t count = 0, i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    // b >= 24: its top bit is set, or (b & 0x7f) + 104 reaches 128 (no carry between bytes).
    const std::uint64_t top = (w | ((w & kLow7) + kBias)) & kHigh;
    count += static_cast<std::size_t>(((top >> 7) * 0x0101010101010101) >> 56);  // sum of the byte flags
  }
  for (; i < bytes.size(); ++i) count += bytes[i] >= 24;
  return count;
}

class AppendSink {
 public:
  // Writes into the spare capacity of `out` (reserved by the caller), growing it if needed.
  explicit AppendSink(Bytes& out) : out_(out), start_(out.size()) {
    if (out_.capacity() - out_.size() < 16) out_.reserve(out_.size() + 256);
    used_ = out_.size();
    out_.resize(out_.capacity());
  }
  AppendSink(const AppendSink&) = delete;
  AppendSink& operator=(const AppendSink&) = delete;
  ~AppendSink() { out_.resize(used_); }

  [[nodiscard]] bool ok() const { return true; }
  [[nodiscard]] bool wipes() const { return false; }
  [[nodiscard]] std::size_t written() const { return used_ - start_; }

  // Room for `n` more bytes; returns where to write them. Call advance(n) afterwards.
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  void write(const void* data, std::size_t n) {
    copy_bytes(room(n), static_cast<const std::uint8_t*>(data), n);
    used_ += n;
  }
  void byte(std::uint8_t b) {
    *room(1) = b;
    ++used_;
  }

 private:
  void grow(std::size_t n) {
    std::size_t size = out_.size() * 2;
    if (size < used_ + n) size = used_ + n;
    out_.resize(size);
  }

  Bytes& out_;
  std::size_t start_;
  std::size_t used_;
};

// Writes into a chain of blocks (the first on the stack) and appends them to the output at
// the end: the output is allocated once at its final size, and no large buffer is grown
// (copied, and given fresh pages) step by step.
class RopeSink {
 public:
  // With `wipe_after`, every block is overwritten before it is released (for bytes that
  // hold secrets, such as a vault payload).
  explicit RopeSink(bool wipe_after = false)
      : wipe_after_(wipe_after), start_(first_), cur_(first_), end_(first_ + sizeof first_) {}
  RopeSink(const RopeSink&) = delete;
  RopeSink& operator=(const RopeSink&) = delete;
  ~RopeSink() {
    if (!wipe_after_) return;
    crypto::wipe(first_, sizeof first_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) crypto::wipe(blocks_[i].get(), sizes_[i]);
  }

  [[nodiscard]] bool ok() const { return true; }
  // Whether what passes through must not outlive the write (a secret record's bytes).
  [[nodiscard]] bool wipes() const { return wipe_after_; }

  std::uint8_t* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) next_block(n);
    return cur_;
  }
  void advance(std::size_t n) { cur_ += n; }
  void byte(std::uint8_t b) {
    *room(1) = b;
    ++cur_;
  }
  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (true) {
      const auto space = static_cast<std::size_t>(end_ - cur_);
      if (n <= space) {
        copy_bytes(cur_, p, n);
        cur_ += n;
        return;
      }
      std::memcpy(cur_, p, space);
      cur_ += space;
      p += space;
      n -= space;
      next_block(n);
    }
  }

  [[nodiscard]] std::size_t size() const { return completed_ + static_cast<std::size_t>(cur_ - start_); }

  // Copies everything written to `dst`, which has room for size() bytes.
  void copy_to(std::uint8_t* dst) const {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      const std::uint8_t* block = i == 0 ? first_ : blocks_[i - 1].get();
      std::memcpy(dst, block, used_[i]);
      dst += used_[i];
    }
    const auto current = static_cast<std::size_t>(cur_ - start_);
    if (current) std::memcpy(dst, start_, current);
  }

  // Appends everything written to `out`: reserved once, then each block inserted, so the
  // output is not zero-filled before it is copied.
  void finish(Bytes& out) {
    out.reserve(out.size() + size());
    for (std::size_t i = 0; i < used_.size(); ++i) {
      const std::uint8_t* block = i == 0 ? first_ : blocks_[i - 1].get();
      out.insert(out.end(), block, block + used_[i]);
    }
    out.insert(out.end(), start_, cur_);
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;  // below malloc's mmap threshold

  void next_block(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - start_);
    used_.push_back(used);
    completed_ += used;
    const std::size_t size = n > kBlockSize ? n : kBlockSize;
    blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
    sizes_.push_back(size);
    start_ = cur_ = blocks_.back().get();
    end_ = start_ + size;
  }

  bool wipe_after_;
  std::uint8_t first_[2048];
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::size_t> sizes_;  // allocated size of each of blocks_
  std::vector<std::size_t> used_;  // bytes written to each completed block: first_, then blocks_
  std::size_t completed_ = 0;
  std::uint8_t* start_;
  std::uint8_t* cur_;
  std::uint8_t* end_;
};

class CompareSink {
 public:
  static constexpr std::size_t kMaxRoom = 80;  // the most any writer asks room() for

  explicit CompareSink(ByteView expected) : expected_(expected) {}

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool wipes() const { return false; }
  [[nodiscard]] bool matched_all() const { return ok_ && pos_ == expected_.size(); }

  std::uint8_t* room([[maybe_unused]] std::size_t n) {
    assert(n <= sizeof scratch_);
    return scratch_;
  }
  void advance(std::size_t n) { write(scratch_, n); }
  void write(const void* data, std::size_t n) {
    if (!ok_) return;
    if (expected_.size() - pos_ < n || !equal_bytes(expected_.data() + pos_, static_cast<const std::uint8_t*>(data), n)) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }
  void byte(std::uint8_t b) {
    if (!ok_) return;
    if (pos_ == expected_.size() || expected_[pos_] != b) {
      ok_ = false;
      return;
    }
    ++pos_;
  }

 private:
  ByteView expected_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  std::uint8_t scratch_[kMaxRoom];
};

// Writes the shortest head for (major type, argument) at `p`; returns its length (1..9).
inline std::size_t encode_head(std::uint8_t* p, std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    p[0] = static_cast<std::uint8_t>(m | arg);
    return 1;
  }
  if (arg <= 0xff) {
    p[0] = m | 24;
    p[1] = static_cast<std::uint8_t>(arg);
    return 2;
  }
  if (arg <= 0xffff) {
    p[0] = m | 25;
    p[1] = static_cast<std::uint8_t>(arg >> 8);
    p[2] = static_cast<std::uint8_t>(arg);
    return 3;
  }
  if (arg <= 0xffffffffu) {
    p[0] = m | 26;
    const auto be = __builtin_bswap32(static_cast<std::uint32_t>(arg));
    std::memcpy(p + 1, &be, 4);
    return 5;
  }
  p[0] = m | 27;
  const auto be = __builtin_bswap64(arg);
  std::memcpy(p + 1, &be, 8);
  return 9;
}

inline std::size_t head_length(std::uint64_t arg) {
  return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffffu ? 5 : 9;
}

template <class Sink>
inline void write_head(Sink& sink, std::uint8_t major, std::uint64_t arg) {
  sink.advance(encode_head(sink.room(9), major, arg));
}

// Most heads of records are one byte (short keys and texts, small counts): compared as one.
[[gnu::always_inline]] inline void write_head(CompareSink& sink, std::uint8_t major, std::uint64_t arg) {
  if (arg < 24) return sink.byte(static_cast<std::uint8_t>((major << 5) | arg));
  sink.advance(encode_head(sink.room(9), major, arg));
}

// The element encodings of `n` bytes (one byte below 24, else 0x18 and the byte) written to
// `dst`, which has room for 2 * n + 16 bytes; returns how many were written. Sixteen bytes at
// a time with SSSE3 where the processor has it (cbor_writer.cpp).
[[nodiscard]] std::size_t expand_byte_elements(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// An array of integers 0..255: the head, then per byte one byte (<24) or 0x18 and the byte.
template <class Sink>
inline void write_byte_elements(Sink& sink, ByteView bytes) {
  write_head(sink, 4, bytes.size());
  constexpr std::size_t kBlock = 32;  // at most 64 bytes of output per block, and 16 spare
  for (std::size_t i = 0; i < bytes.size(); i += kBlock) {
    const std::size_t n = bytes.size() - i < kBlock ? bytes.size() - i : kBlock;
    sink.advance(expand_byte_elements(sink.room(2 * kBlock + 16), bytes.data() + i, n));
  }
}

// The canonical writer of value trees into either sink (cbor_writer.cpp), for codecs
// that write straight to bytes and meet a value tree inside a record.
void write_canonical_value(RopeSink& sink, const CborValue& value);
void write_canonical_value(CompareSink& sink, const CborValue& value);

// A text head and its bytes.
template <class Sink>
inline void write_text(Sink& sink, std::string_view text) {
  write_head(sink, 3, text.size());
  sink.write(text.data(), text.size());
}

}  // namespace ruded::records::detail
