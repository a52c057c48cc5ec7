// WebP through libwebp's advanced decoding API, straight into our pixel buffer.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

#include "native/images/detail/source_decoder.hpp"

namespace ruded::images::detail {

namespace {

[[nodiscard]] std::string status_text(VP8StatusCode status) {
  // Without a default case, a compiler can warn about a status that is not listed; such a value
  // reaches the numbered text below.
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
  }
  return "unknown WebP error " + std::to_string(static_cast<int>(status));
}

[[nodiscard]] DecodeResult<WebPBitstreamFeatures> read_features(ByteView source) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(source.data(), source.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
  // libwebp gives signed dimensions, so this test also keeps the casts in read_webp_size from
  // turning a negative number into a huge one.
  if (features.width <= 0 || features.height <= 0) return std::unexpected("image has no pixels");
  return features;
}

}  // namespace

// Works from the header without decoding pixels and applies no PixelLimits. It does not look at
// has_animation, so a size from here does not mean that decode_webp will accept the file.
DecodeResult<ImageSize> read_webp_size(ByteView source) {
  const auto features = read_features(source);
  if (!features) return std::unexpected(features.error());
  return ImageSize{static_cast<std::uint32_t>(features->width), static_cast<std::uint32_t>(features->height)};
}

DecodeResult<Bytes> read_webp_profile(ByteView source) {
  const WebPData data{source.data(), source.size()};
  // Parses the RIFF chunk list only; the chunks stay in the source.
  const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demuxer(WebPDemux(&data), &WebPDemuxDelete);
  // A file the demuxer cannot parse counts as having no profile, so damage is left for the
  // decoding calls to report.
  if (!demuxer || (WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) == 0) return Bytes{};
  WebPChunkIterator chunk;
  // Chunk numbers start at 1 in this API; 0 would ask for the last one.
  if (!WebPDemuxGetChunk(demuxer.get(), "ICCP", 1, &chunk)) return Bytes{};
  const ByteView profile(chunk.chunk.bytes, chunk.chunk.size);
  // The view points into the source bytes, not into the iterator, so it stays usable after the
  // release.
  WebPDemuxReleaseChunkIterator(&chunk);
  // Checked before the copy below, so an oversized profile costs no allocation. It is the one case
  // reported as an error.
  if (profile.size() > kMaxColourProfileBytes) return std::unexpected(profile_too_large());
  if (!is_rgb_profile(profile)) return Bytes{};
  return Bytes(profile.begin(), profile.end());
}

DecodeResult<RgbaImage> decode_webp(ByteView source, PixelLimits limits) {
  WebPDecoderConfig config;
  // Must run before any field is set, because it resets the whole config as well as checking the
  // library's ABI version.
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("incompatible libwebp version");
  const VP8StatusCode features_status = WebPGetFeatures(source.data(), source.size(), &config.input);
  if (features_status != VP8_STATUS_OK) return std::unexpected(status_text(features_status));
  // Refused before the pixel buffer is allocated, and with a clearer message than the decoder's
  // general "unsupported feature".
  if (config.input.has_animation) return std::unexpected("animated WebP is not supported");
  if (config.input.width <= 0 || config.input.height <= 0) return std::unexpected("image has no pixels");

  auto image = allocate_pixels(
      {static_cast<std::uint32_t>(config.input.width), static_cast<std::uint32_t>(config.input.height)}, limits);
  if (!image) return image;
  config.options.use_threads = 1;
  // MODE_RGBA keeps alpha straight, as RgbaImage requires. With external memory set, libwebp
  // writes into the image's own buffer, so the image must outlive the decode call.
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels().data();
  // The cast to int fits: a WebP canvas is at most 16,777,216 pixels wide, which gives 67,108,864
  // bytes per row.
  config.output.u.RGBA.stride = static_cast<int>(image->row_bytes());
  config.output.u.RGBA.size = image->byte_size();
  const VP8StatusCode status = WebPDecode(source.data(), source.size(), &config);
  WebPFreeDecBuffer(&config.output);  // frees nothing of ours; releases what the decoder kept
  // On failure the image may be partly written; returning the error destroys it and unmaps its
  // pixels.
  if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
  return image;
}

}  // namespace ruded::images::detail
