#include "native/images/detail/avif_encoder.hpp"

#include <avif/avif.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "native/images/detail/usable_cores.hpp"
#include "native/images/page_images.hpp"

namespace ruded::images::detail {

namespace {

struct EncoderDestroy {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};

struct OutputFree {
  void operator()(avifRWData* data) const { avifRWDataFree(data); }
};

[[nodiscard]] std::string failure_text(avifResult result, const avifDiagnostics* diagnostics) {
  std::string text = avifResultToString(result);
  if (diagnostics != nullptr && diagnostics->error[0] != '\0') text += std::string(": ") + diagnostics->error;
  return text;
}

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr std::uint32_t kMinRowsPerSlice = 64;

// Converts one rectangle of `rgba` into the same place of the planes `frame` already
// has; alpha is taken exactly when the frame has an alpha plane. In 4:4:4 libavif
// converts each pixel (and copies each alpha sample) on its own, so rectangles converted
// apart come out as one conversion of the whole image would make them. The view borrows
// the planes: it is never destroyed, so libavif frees nothing of it.
avifResult convert_area(const avifImage& frame, const RgbaImage& rgba, Rectangle area) {
  if (area.width == 0 || area.height == 0) return AVIF_RESULT_OK;
  avifImage view = frame;
  view.width = area.width;
  view.height = area.height;
  for (int plane = 0; plane < AVIF_PLANE_COUNT_YUV; ++plane) {
    if (view.yuvPlanes[plane] != nullptr) {
      view.yuvPlanes[plane] += std::size_t{area.y} * view.yuvRowBytes[plane] + area.x;
    }
  }
  if (view.alphaPlane != nullptr) view.alphaPlane += std::size_t{area.y} * view.alphaRowBytes + area.x;
  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, &view);
  pixels.format = AVIF_RGB_FORMAT_RGBA;
  pixels.depth = 8;
  pixels.ignoreAlpha = frame.alphaPlane == nullptr ? AVIF_TRUE : AVIF_FALSE;
  // libavif only reads through this pointer when converting to YUV.
  pixels.pixels = const_cast<std::uint8_t*>(rgba.row(area.y).data()) + std::size_t{area.x} * RgbaImage::kChannels;
  pixels.rowBytes = static_cast<std::uint32_t>(rgba.row_bytes());
  return avifImageRGBToYUV(&view, &pixels);
}

}  // namespace

void YuvFrame::Destroy::operator()(avifImage* image) const {
  // The planes are borrowed: libavif must not free them.
  for (auto*& plane : image->yuvPlanes) plane = nullptr;
  image->alphaPlane = nullptr;
  image->imageOwnsYUVPlanes = AVIF_FALSE;
  image->imageOwnsAlphaPlane = AVIF_FALSE;
  avifImageDestroy(image);
}

void YuvFrame::drop_alpha() {
  image_->alphaPlane = nullptr;
  image_->alphaRowBytes = 0;
}

std::expected<YuvFrame, std::string> make_frame(std::uint32_t width, std::uint32_t height, bool alpha,
                                                const Bytes& profile) {
  const std::size_t plane_bytes = std::size_t{width} * height;
  auto planes = map_pixels(plane_bytes * (alpha ? 4 : 3));
  if (!planes) return std::unexpected(avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
  avifImage* raw = avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444);
  if (raw == nullptr) return std::unexpected(avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
  for (std::size_t plane = 0; plane < AVIF_PLANE_COUNT_YUV; ++plane) {
    raw->yuvPlanes[plane] = planes.get() + plane * plane_bytes;
    raw->yuvRowBytes[plane] = width;
  }
  if (alpha) {
    raw->alphaPlane = planes.get() + AVIF_PLANE_COUNT_YUV * plane_bytes;
    raw->alphaRowBytes = width;
  }
  YuvFrame frame(raw, std::move(planes));
  raw->yuvRange = AVIF_RANGE_FULL;
  raw->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  if (profile.empty()) {
    raw->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    raw->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  } else {
    // The profile says what the colours are; primaries and transfer left unspecified so
    // no reader weighs an sRGB claim against it.
    raw->colorPrimaries = AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    raw->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    avifImageSetProfileICC(raw, profile.data(), profile.size());
    if (raw->icc.size != profile.size()) return std::unexpected(avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
  }
  return frame;
}

std::expected<void, std::string> convert_rectangle(YuvFrame& frame, const RgbaImage& rgba, Rectangle area) {
  if (const avifResult result = convert_area(*frame.get(), rgba, area); result != AVIF_RESULT_OK) {
    return std::unexpected(failure_text(result, nullptr));
  }
  return {};
}

std::expected<YuvFrame, std::string> to_yuv(const RgbaImage& rgba) {
  // An all-opaque alpha channel would only add an alpha item that says "opaque".
  auto made = make_frame(rgba.width(), rgba.height(), !rgba.is_opaque(), rgba.icc_profile());
  if (!made) return made;
  const avifImage* raw = made->get();

  const std::uint32_t height = rgba.height();
  const unsigned slices = std::clamp(height / kMinRowsPerSlice, 1U, usable_cores());
  std::vector<avifResult> results(slices, AVIF_RESULT_OK);
  const auto convert = [&](unsigned slice) {
    const auto begin = static_cast<std::uint32_t>(std::uint64_t{height} * slice / slices);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{height} * (slice + 1) / slices);
    results[slice] = convert_area(*raw, rgba, {0, begin, rgba.width(), end - begin});
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(slices - 1);
    for (unsigned slice = 1; slice < slices; ++slice) {
      try {
        workers.emplace_back(convert, slice);
      } catch (const std::system_error&) {
        convert(slice);  // no thread to be had: convert it here
      }
    }
    convert(0);
  }  // joins
  for (const avifResult result : results) {
    if (result != AVIF_RESULT_OK) return std::unexpected(failure_text(result, nullptr));
  }
  return made;
}

std::expected<Bytes, std::string> encode(const YuvFrame& frame, std::uint8_t quality) {
  std::unique_ptr<avifEncoder, EncoderDestroy> encoder(avifEncoderCreate());
  if (!encoder) return std::unexpected(avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  // Without tiles libaom keeps about one and a half cores busy on a still image; libavif
  // picks tile rows and columns from the image area and the thread count.
  encoder->autoTiling = AVIF_TRUE;
  encoder->speed = kAvifEncoderSpeed;
  const int quantizer = avif_quantizer_for_quality(quality);
  encoder->minQuantizer = encoder->maxQuantizer = quantizer;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;

  avifRWData output = AVIF_DATA_EMPTY;
  const std::unique_ptr<avifRWData, OutputFree> owned_output(&output);
  const avifResult result = avifEncoderWrite(encoder.get(), frame.get(), &output);
  if (result != AVIF_RESULT_OK) return std::unexpected(failure_text(result, &encoder->diag));
  return Bytes(output.data, output.data + output.size);
}

}  // namespace ruded::images::detail
