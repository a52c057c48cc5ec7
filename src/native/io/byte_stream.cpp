/*
 * Fills buffers from a ByteSource and implements the in-memory source and sink; both MemorySource
 * reads advance one shared position, so they can be mixed.
 */
#include "native/io/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace ruded::io {

Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  // A source may return less than asked: with 10 bytes wanted and 4 read, the loop asks again for
  // 6.
  while (!out.empty()) {
    auto got = source.read(out);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return fail(NativeError::io(std::string(kUnexpectedEndText)));
    out = out.subspan(*got);
  }
  return {};
}

Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t count = std::min(out.size(), bytes_.size() - position_);
  if (count > 0) std::memcpy(out.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

std::optional<ByteView> MemorySource::read_borrowed(std::size_t size) {
  // The position stays within the data, so this subtraction cannot wrap.
  if (size > bytes_.size() - position_) return std::nullopt;
  const ByteView view = bytes_.subspan(position_, size);
  position_ += size;
  return view;
}

Result<void> MemorySink::write(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace ruded::io
