// Lanczos3 resampling of RGBA images.
//
// Separable: each output sample is a weighted sum of the input samples whose centres lie
// within 3 × max(1, input ÷ output) pixels of it, weighted by sinc(x)·sinc(x/3) with x
// measured in output pixels (the kernel widened by the reduction factor), normalised to
// sum 1 and cut at the image edges. Pixel centres are mapped onto each other
// ((i + 0.5) × input ÷ output). Colour is filtered premultiplied by alpha so transparent
// pixels lend no colour; values stay in floating point between the passes and are
// rounded to nearest and clamped once at the end.
//
// Blocking; splits the output rows across the machine's cores. The source is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "native/images/page_images.hpp"
#include "native/images/rgba_image.hpp"

namespace ruded::images {

// The resampled image, or nullopt when its memory cannot be had. `size` must have both
// sides at least 1.
[[nodiscard]] std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, ImageSize size);

}  // namespace ruded::images

namespace ruded::images {

namespace detail {
struct StripResizeState;
}

// The same resampling for a source that arrives one row at a time, top to bottom, so no
// full-size copy of it is ever held: each row is filtered horizontally as it comes and
// every output row is summed as soon as the rows of its window have passed. The result
// is byte for byte that of resize_lanczos3 over the whole image with the same
// `premultiply` (resize_lanczos3 premultiplies exactly when some pixel is not opaque).
//
// The work is split by output columns into bands that share nothing but the read-only
// source row, so each band can be fed from its own thread; one thread at a time per band.
class StripResize {
 public:
  // nullopt when the memory cannot be had. `target` must have both sides at least 1;
  // `bands` is a wish, lowered so no band is very narrow.
  [[nodiscard]] static std::optional<StripResize> create(ImageSize source, ImageSize target, bool premultiply,
                                                         unsigned bands);

  StripResize(StripResize&&) noexcept;
  StripResize& operator=(StripResize&&) noexcept;
  ~StripResize();

  [[nodiscard]] unsigned band_count() const;
  // Hands source row `y` (4 × source width bytes of RGBA) to one band. Each band must see
  // rows 0, 1, … in order; rows past the last one an output needs are ignored.
  void push_row(unsigned band, std::uint32_t y, std::span<const std::uint8_t> row);
  // The output columns [first, last) of `band`, how many output rows it has finished
  // (rows 0 … rows_done − 1 of those columns are final in image()), and the image being
  // filled.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> band_columns(unsigned band) const;
  [[nodiscard]] std::uint32_t rows_done(unsigned band) const;
  [[nodiscard]] const RgbaImage& image() const;
  // The resampled image, once every band has seen every source row.
  [[nodiscard]] RgbaImage take();

 private:
  explicit StripResize(std::unique_ptr<detail::StripResizeState> state);
  std::unique_ptr<detail::StripResizeState> state_;
};

}  // namespace ruded::images
