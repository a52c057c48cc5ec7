// Scaling a source down while it is decoded: the calling thread decodes strips of rows
// into a small ring of buffers and worker threads feed each strip to every variant's
// StripResize (one column band each) while the next strip is decoded, and convert each
// band's finished output rows to YCbCr as they come, so the encoder's frame is ready when
// the last strip is through. No full-size copy of the source is made. Private to
// src/native/images/.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "native/images/detail/avif_encoder.hpp"
#include "native/images/detail/source_decoder.hpp"
#include "native/images/page_images.hpp"
#include "native/images/rgba_image.hpp"

namespace ruded::images::detail {

struct StripRun {
  enum class Outcome : std::uint8_t {
    Done,           // `images` and `frames` hold one image and its frame per size, in order
    DecodeFailed,   // `error` is the decoder's text
    ConvertFailed,  // `error` is libavif's text
    OutOfMemory,
    NotOpaque,  // a pixel was not opaque though the run assumed all were
    NoThreads,  // no worker thread could be started
  };
  Outcome outcome = Outcome::Done;
  std::vector<RgbaImage> images;
  std::vector<YuvFrame> frames;  // what to_yuv() makes of each image, tagged with `profile`
  std::string error;
};

// Reads every row of `reader` and scales it to each of `sizes` (each at least 1 × 1).
// With `premultiply` false the run stops with NotOpaque at the first pixel that is not
// opaque, unless the reader vouches for every pixel.
[[nodiscard]] StripRun resize_in_strips(RowReader& reader, std::span<const ImageSize> sizes, bool premultiply,
                                        const Bytes& profile = {});

}  // namespace ruded::images::detail
