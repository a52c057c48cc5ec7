// AVIF encoding through libavif 0.11 and libaom, in two steps so the caller can free
// the RGBA pixels between them: to_yuv() makes the 8-bit 4:4:4 YCbCr frame (BT.601
// matrix, full range, sRGB primaries and transfer or, when the image has an ICC profile,
// that profile with primaries and transfer unspecified; an alpha plane only when some
// pixel is not opaque), encode() compresses it; to_yuv() converts slices of rows on the
// process's cores. Private to src/native/images/.
//
// Failures are libavif's text; the caller adds "AVIF encode: ".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "native/encoding/bytes.hpp"
#include "native/images/rgba_image.hpp"

struct avifImage;

namespace ruded::images::detail {

// The frame's planes live in memory of our own (one mapping, huge pages for a page-sized
// frame) that libavif only borrows.
class YuvFrame {
 public:
  YuvFrame(avifImage* image, MappedPixels planes) : planes_(std::move(planes)), image_(image) {}
  [[nodiscard]] const avifImage* get() const { return image_.get(); }
  [[nodiscard]] avifImage* get() { return image_.get(); }
  // Forgets the alpha plane, for a frame whose every pixel turned out opaque.
  void drop_alpha();

 private:
  struct Destroy {
    void operator()(avifImage* image) const;
  };
  MappedPixels planes_;  // outlives image_, which points into it
  std::unique_ptr<avifImage, Destroy> image_;
};

[[nodiscard]] std::expected<YuvFrame, std::string> to_yuv(const RgbaImage& rgba);

// The parts of to_yuv() for pixels that arrive piece by piece: a frame whose planes are
// yet to be filled (with an alpha plane when `alpha`), tagged with `profile` or as sRGB,
// and the conversion of one rectangle of `rgba` into the same place of the frame. In
// 4:4:4 every pixel is converted on its own, so rectangles converted apart, on any
// threads, make the frame one conversion of the whole image makes; rectangles that do
// not overlap may be converted at the same time.
[[nodiscard]] std::expected<YuvFrame, std::string> make_frame(std::uint32_t width, std::uint32_t height, bool alpha,
                                                              const Bytes& profile);
struct Rectangle {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] std::expected<void, std::string> convert_rectangle(YuvFrame& frame, const RgbaImage& rgba,
                                                                 Rectangle area);

// One still image at encoder speed 6, with minimum = maximum quantizer for colour and
// alpha taken from `quality` (see avif_quantizer_for_quality), using every core (one
// thread per core, tiles chosen by libavif so the threads have work).
[[nodiscard]] std::expected<Bytes, std::string> encode(const YuvFrame& frame, std::uint8_t quality);

}  // namespace ruded::images::detail
