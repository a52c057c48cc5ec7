// Source image decoders behind decode_source_page(): format recognition by leading bytes
// and, per format, a header reader and a pixel decoder (png_source.cpp, jpeg_source.cpp,
// webp_source.cpp). Private to src/native/images/.
//
// Failures are the decoder's own short text; the caller adds "image dimensions: " or
// "image decode: ". Every call makes a fresh decoder over the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "native/encoding/bytes.hpp"
#include "native/images/page_images.hpp"
#include "native/images/rgba_image.hpp"

namespace ruded::images::detail {

enum class SourceFormat : std::uint8_t { Png, Jpeg, WebP };

template <class T>
using DecodeResult = std::expected<T, std::string>;

// What a pixel decoder may produce: sides up to max_side and a pixel buffer of at most
// max_pixel_bytes. Checked from the header before the buffer is allocated.
struct PixelLimits {
  std::uint32_t max_side = 0;
  std::size_t max_pixel_bytes = 0;
};

// Recognises PNG, JPEG and WebP; anything else is refused with a text naming what it is,
// when known.
[[nodiscard]] DecodeResult<SourceFormat> recognise_format(ByteView source);

[[nodiscard]] DecodeResult<ImageSize> read_png_size(ByteView source);
[[nodiscard]] DecodeResult<ImageSize> read_jpeg_size(ByteView source);
[[nodiscard]] DecodeResult<ImageSize> read_webp_size(ByteView source);

[[nodiscard]] DecodeResult<RgbaImage> decode_png(ByteView source, PixelLimits limits);
[[nodiscard]] DecodeResult<RgbaImage> decode_jpeg(ByteView source, PixelLimits limits);
[[nodiscard]] DecodeResult<RgbaImage> decode_webp(ByteView source, PixelLimits limits);

// The pixel buffer for a decoder that has read `size` from its own header, or the text
// of the limit it breaks.
[[nodiscard]] DecodeResult<RgbaImage> allocate_pixels(ImageSize size, PixelLimits limits);

}  // namespace ruded::images::detail
