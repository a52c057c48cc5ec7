// JPEG through libjpeg-turbo's TurboJPEG API.
#include <turbojpeg.h>

#include <memory>

#include "native/images/detail/source_decoder.hpp"

namespace ruded::images::detail {

namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct JpegHeader {
  ImageSize size;
  int colorspace = 0;
};

[[nodiscard]] DecodeResult<JpegHeader> read_header(const Handle& handle, ByteView source) {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), source.data(), source.size(), &width, &height, &subsampling, &colorspace) !=
      0) {
    return std::unexpected(std::string(tjGetErrorStr2(handle.get())));
  }
  if (width <= 0 || height <= 0) return std::unexpected("image has no pixels");
  return JpegHeader{{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, colorspace};
}

[[nodiscard]] DecodeResult<Handle> open() {
  Handle handle(tjInitDecompress());
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  return handle;
}

// libjpeg stores CMYK as Adobe applications write it, inverted (255 means no ink); with
// no colour profile applied, each channel is multiplied by the inverted black.
void inverted_cmyk_to_rgba(std::span<std::uint8_t> pixels) {
  for (std::size_t i = 0; i < pixels.size(); i += RgbaImage::kChannels) {
    const unsigned k = pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * k + 127) / 255);
    pixels[i + 3] = 0xFF;
  }
}

}  // namespace

DecodeResult<ImageSize> read_jpeg_size(ByteView source) {
  auto handle = open();
  if (!handle) return std::unexpected(handle.error());
  const auto header = read_header(*handle, source);
  if (!header) return std::unexpected(header.error());
  return header->size;
}

DecodeResult<RgbaImage> decode_jpeg(ByteView source, PixelLimits limits) {
  auto handle = open();
  if (!handle) return std::unexpected(handle.error());
  const auto header = read_header(*handle, source);
  if (!header) return std::unexpected(header.error());
  auto image = allocate_pixels(header->size, limits);
  if (!image) return image;

  const bool cmyk = header->colorspace == TJCS_CMYK || header->colorspace == TJCS_YCCK;
  // LIMITSCANS refuses progressive files with more than 500 scans, a CPU bomb that
  // would otherwise take minutes. Warnings (damaged entropy data, a truncated file) are
  // not fatal: the decoder fills what it cannot read, as image viewers show it.
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle->get(), source.data(), source.size(), image->pixels().data(),
                    static_cast<int>(image->width()), static_cast<int>(image->row_bytes()),
                    static_cast<int>(image->height()), cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0 &&
      tjGetErrorCode(handle->get()) != TJERR_WARNING) {
    return std::unexpected(std::string(tjGetErrorStr2(handle->get())));
  }
  if (cmyk) inverted_cmyk_to_rgba(image->pixels());
  return image;
}

}  // namespace ruded::images::detail
