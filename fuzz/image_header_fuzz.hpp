// The page-image header and limits step of one source format, shared by the per-format
// targets: any bytes through the size reader, the safety limits, the colour-profile
// reader and the row reader's header; a page small enough to be cheap is also decoded
// whole and row by row, and the two must give the same pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native/images/detail/source_decoder.hpp"

namespace ruded::images::fuzzing {

inline void check(bool condition) {
  if (!condition) std::abort();
}

using SizeReader = detail::DecodeResult<ImageSize> (*)(ByteView);
using ProfileReader = detail::DecodeResult<Bytes> (*)(ByteView);
using WholeDecoder = detail::DecodeResult<RgbaImage> (*)(ByteView, detail::PixelLimits);
using RowOpener = detail::DecodeResult<std::unique_ptr<detail::RowReader>> (*)(ByteView, detail::PixelLimits);

// Pages above this many pixels stop after the header: the limits are what is fuzzed.
constexpr std::uint64_t kDecodedPixels = 4096;

inline void header_and_limits(ByteView source, SizeReader read_size, ProfileReader read_profile, WholeDecoder decode,
                              RowOpener open_rows) {
  const auto size = read_size(source);
  if (!size) return;
  check(size->width >= 1 && size->height >= 1);
  const bool within = size->width <= kMaxImageSide && size->height <= kMaxImageSide &&
                      std::uint64_t{size->width} * size->height <= kMaxImagePixels;
  if (!within) return;
  if (const auto profile = read_profile(source)) {
    check(profile->size() <= kMaxColourProfileBytes);
    check(profile->empty() || detail::is_rgb_profile(*profile));
  }
  if (std::uint64_t{size->width} * size->height > kDecodedPixels) return;

  constexpr detail::PixelLimits limits{kMaxImageSide, kPixelMemoryLimitBytes};
  const auto whole = decode(source, limits);
  if (open_rows == nullptr) return;
  auto rows = open_rows(source, limits);
  if (!rows || !*rows) return;
  check((*rows)->size() == *size);
  const std::size_t row_bytes = std::size_t{size->width} * RgbaImage::kChannels;
  std::vector<std::uint8_t> pixels(row_bytes * size->height);
  for (std::uint32_t y = 0; y < size->height; y += 3) {
    const std::uint32_t count = std::min<std::uint32_t>(3, size->height - y);
    if (!(*rows)->read(pixels.data() + y * row_bytes, row_bytes, count)) return;
  }
  if (whole) check(std::memcmp(whole->pixels().data(), pixels.data(), pixels.size()) == 0);
}

}  // namespace ruded::images::fuzzing
