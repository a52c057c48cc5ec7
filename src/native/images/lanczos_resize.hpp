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

#include <optional>

#include "native/images/page_images.hpp"
#include "native/images/rgba_image.hpp"

namespace ruded::images {

// The resampled image, or nullopt when its memory cannot be had. `size` must have both
// sides at least 1.
[[nodiscard]] std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, ImageSize size);

}  // namespace ruded::images
