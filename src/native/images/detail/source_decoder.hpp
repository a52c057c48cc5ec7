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
#include <memory>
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

// The embedded ICC colour profile of an RGB source (PNG iCCP, JPEG APP2 "ICC_PROFILE"
// segments, WebP ICCP), empty when there is none, when it is damaged or when it does not
// describe RGB data (grey and CMYK profiles do not fit the RGB pixels we make). A profile
// over kMaxColourProfileBytes is refused; memory stays within that bound plus the source.
[[nodiscard]] DecodeResult<Bytes> read_png_profile(ByteView source);
[[nodiscard]] DecodeResult<Bytes> read_jpeg_profile(ByteView source);
[[nodiscard]] DecodeResult<Bytes> read_webp_profile(ByteView source);
// The profile checks shared by the formats: the refusal over the cap, and whether an
// intact profile is one to keep.
[[nodiscard]] std::string profile_too_large();
[[nodiscard]] bool is_rgb_profile(ByteView profile);

// A decoder that hands out the same 8-bit RGBA rows as its format's whole-image decoder,
// top to bottom, so a source that is scaled down is never held at full size.
class RowReader {
 public:
  RowReader() = default;
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;
  virtual ~RowReader() = default;

  [[nodiscard]] virtual ImageSize size() const = 0;
  // True when the format guarantees every pixel opaque before any is read.
  [[nodiscard]] virtual bool known_opaque() const = 0;
  // Decodes the next `count` rows into `rows`, `stride` bytes apart.
  [[nodiscard]] virtual DecodeResult<void> read(std::uint8_t* rows, std::size_t stride, std::uint32_t count) = 0;
};

// A row reader over a fresh decoder, or nullptr (no error) when the source's rows cannot
// be had in order (an interlaced PNG). Failures and limits are those of decode_jpeg and
// decode_png.
[[nodiscard]] DecodeResult<std::unique_ptr<RowReader>> open_jpeg_rows(ByteView source, PixelLimits limits);
[[nodiscard]] DecodeResult<std::unique_ptr<RowReader>> open_png_rows(ByteView source, PixelLimits limits);

// The limit `size` breaks for a decoder with `limits`, if any.
[[nodiscard]] DecodeResult<void> check_pixel_limits(ImageSize size, PixelLimits limits);

// The pixel buffer for a decoder that has read `size` from its own header, or the text
// of the limit it breaks.
[[nodiscard]] DecodeResult<RgbaImage> allocate_pixels(ImageSize size, PixelLimits limits);

}  // namespace ruded::images::detail
