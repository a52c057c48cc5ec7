#include "native/images/detail/avif_encoder.hpp"

#include <avif/avif.h>

#include <algorithm>
#include <thread>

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

}  // namespace

void YuvFrame::Destroy::operator()(avifImage* image) const { avifImageDestroy(image); }

std::expected<YuvFrame, std::string> to_yuv(const RgbaImage& rgba) {
  avifImage* raw = avifImageCreate(rgba.width(), rgba.height(), 8, AVIF_PIXEL_FORMAT_YUV444);
  if (raw == nullptr) return std::unexpected(avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
  YuvFrame frame(raw);
  raw->yuvRange = AVIF_RANGE_FULL;
  raw->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  const auto& profile = rgba.icc_profile();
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

  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, raw);
  pixels.format = AVIF_RGB_FORMAT_RGBA;
  pixels.depth = 8;
  // An all-opaque alpha channel would only add an alpha item that says "opaque".
  pixels.ignoreAlpha = rgba.is_opaque() ? AVIF_TRUE : AVIF_FALSE;
  // libavif only reads through this pointer when converting to YUV.
  pixels.pixels = const_cast<std::uint8_t*>(rgba.pixels().data());
  pixels.rowBytes = static_cast<std::uint32_t>(rgba.row_bytes());
  const avifResult result = avifImageRGBToYUV(raw, &pixels);
  if (result != AVIF_RESULT_OK) return std::unexpected(failure_text(result, nullptr));
  return frame;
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
