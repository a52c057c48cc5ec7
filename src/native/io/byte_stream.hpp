// Byte sources and sinks: the small reader and writer interfaces that streaming code
// (the streaming vault, backup export and import) works on, so it never holds a whole
// file in memory. An implementation is used by one thread at a time.
//
// Errors are NativeError values, normally NativeError::Io carrying the operating
// system's text. read_exact reports an input that ends early as "failed to fill whole
// buffer", the text callers show for a truncated file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::io {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes into out; 0 means the end of the input (or an empty out).
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;

  // For sources that hold their bytes in memory: hands out a view of the next `size` bytes and
  // consumes them, or returns nullopt and consumes nothing (then use read). The view stays valid
  // until the next call on the source. Lets a consumer work on the bytes without copying them.
  [[nodiscard]] virtual std::optional<ByteView> read_borrowed(std::size_t size) {
    (void)size;
    return std::nullopt;
  }

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
  ByteSource(ByteSource&&) = default;
  ByteSource& operator=(ByteSource&&) = default;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of bytes, or fails.
  [[nodiscard]] virtual Result<void> write(ByteView bytes) = 0;
  // Pushes buffered bytes to the underlying file or device.
  [[nodiscard]] virtual Result<void> flush() = 0;

 protected:
  ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink& operator=(const ByteSink&) = default;
  ByteSink(ByteSink&&) = default;
  ByteSink& operator=(ByteSink&&) = default;
};

// The text of the error an input gives when it ends before read_exact is satisfied.
inline constexpr std::string_view kUnexpectedEndText = "failed to fill whole buffer";

// Fills all of out, or fails: NativeError::io("failed to fill whole buffer") when the
// input ends first, the source's own error otherwise. On failure out holds unspecified bytes.
[[nodiscard]] Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> out);

// Reads from a borrowed byte range; the bytes must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<ByteView> read_borrowed(std::size_t size) override;
  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

// Collects everything written into an owned buffer (not a secret buffer: for ciphertext).
class MemorySink final : public ByteSink {
 public:
  [[nodiscard]] Result<void> write(ByteView bytes) override;
  [[nodiscard]] Result<void> flush() override { return {}; }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Counts and drops everything written.
class DiscardSink final : public ByteSink {
 public:
  [[nodiscard]] Result<void> write(ByteView bytes) override {
    written_ += bytes.size();
    return {};
  }
  [[nodiscard]] Result<void> flush() override { return {}; }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
};

}  // namespace ruded::io
