// Chapter page images: the safety limits every imported page passes and its conversion
// to AVIF variants.
//
// decode_source_page() recognises PNG, JPEG and WebP by their leading bytes, reads the
// header to check the size limits before any pixel is decoded, decodes once into 8-bit
// RGBA under the pixel-memory cap and hands the image to encode_avif_variants(), which
// scales it down (Lanczos3) where it is wider than a variant and encodes 8-bit YCbCr
// AVIF (BT.601 matrix, 4:4:4, libaom at speed 6). When every variant is smaller than a
// JPEG or non-interlaced PNG source, its rows go straight from the decoder into the
// resamplers, strip by strip, and the full-size image is never held; the bytes are the
// same. An embedded RGB colour profile (ICC) goes into the AVIF in place of the sRGB tag.
//
// Both calls block for as long as the work takes (seconds for a full page) and are meant
// for the blocking-task pool; they are safe to call from several threads at once. The
// AV1 encoder, the resampler and the conversion to YCbCr use the machine's cores internally.
//
// Every failure is NativeError::invalid_protocol_object with one of these messages:
//   "invalid source image size or empty variant set"
//   "image dimensions: <cause>"      unrecognised or unsupported format, damaged header
//   "image dimensions exceed safety limits"
//   "image decode: <cause>"          damaged pixel data, a decoder limit reached, a
//                                    colour profile over kMaxColourProfileBytes
//   "invalid image variant"
//   "AVIF encode: <cause>"
// A failure returns no variant at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/images/rgba_image.hpp"

namespace ruded::images {

inline constexpr std::size_t kMaxSourceBytes = 52'428'800;  // 50 MiB
// Ceiling for what the header readers may allocate; ours stay far below it because they
// skip every ancillary chunk and marker that could inflate.
inline constexpr std::size_t kHeaderMemoryLimitBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint32_t kMaxImageSide = 20'000;
inline constexpr std::uint64_t kMaxImagePixels = 16'000'000;
// Cap on the decoded pixel buffer: 16,000,000 RGBA pixels (64,000,000 bytes) fit.
inline constexpr std::size_t kPixelMemoryLimitBytes = 67'108'864;  // 64 MiB

// An embedded colour profile larger than this is refused ("image decode: embedded colour
// profile exceeds the limit of 1048576 bytes"): dropping it would shift the page's colours
// without a word, and real RGB display profiles are a few kilobytes.
inline constexpr std::size_t kMaxColourProfileBytes = 1'048'576;  // 1 MiB

inline constexpr std::string_view kAvifMediaType = "image/avif";
inline constexpr int kAvifEncoderSpeed = 6;

// One requested output. Valid when name is not empty, max_width ≥ 1 and quality is 1…100.
struct ImageVariant {
  std::string name;
  std::uint32_t max_width = 0;
  std::uint8_t quality = 0;
};

struct EncodedPageVariant {
  std::string name;
  std::string media_type;  // always kAvifMediaType
  Bytes data;              // the AVIF file
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const EncodedPageVariant&, const EncodedPageVariant&) = default;
};

// Decodes one source image and encodes it once per variant, in the order of `variants`.
[[nodiscard]] Result<std::vector<EncodedPageVariant>> decode_source_page(ByteView source,
                                                                         std::span<const ImageVariant> variants);

// Encodes one decoded image as the given variants, one after the other. The rvalue form
// frees the image's pixels as soon as the last variant no longer needs them.
[[nodiscard]] Result<std::vector<EncodedPageVariant>> encode_avif_variants(const RgbaImage& image,
                                                                           std::span<const ImageVariant> variants);
[[nodiscard]] Result<std::vector<EncodedPageVariant>> encode_avif_variants(RgbaImage&& image,
                                                                           std::span<const ImageVariant> variants);

// The encoded size of a `width` × `height` image for a variant at most `max_width` wide:
// unchanged when it fits, otherwise both sides times max_width ÷ width, each rounded to
// the nearest integer (halves away from zero) and at least 1. Never enlarges.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
[[nodiscard]] ImageSize variant_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// libavif 0.11 takes AV1 quantizers (0 finest … 63 coarsest), not a quality. A quality q
// in 1…100 maps linearly onto them, rounded to nearest in integers:
//   quantizer = ((100 − q) × 63 + 50) / 100     (100 → 0, 78 → 14, 1 → 62)
// and is used as minimum and maximum, for colour and alpha alike.
[[nodiscard]] constexpr int avif_quantizer_for_quality(std::uint8_t quality) {
  return ((100 - int{quality}) * 63 + 50) / 100;
}

}  // namespace ruded::images
