// JPEG through libjpeg-turbo: its TurboJPEG API for the header, its libjpeg API for the
// pixels (with TurboJPEG's settings: accurate integer DCT, smooth chroma upsampling, at
// most 500 progressive scans) and the colour profile.
// libjpeg reports errors by longjmp, so every function that arms setjmp keeps no object
// with a destructor in its frame and touches only the decoder.
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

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

// A libjpeg decompressor over bytes in memory whose errors jump back with their text and
// whose warnings (damaged entropy data, a truncated file) are silent and not fatal, as
// with TurboJPEG.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
  } errors{};
  jpeg_progress_mgr progress{};
  bool created = false;

  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegDecoder::Errors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  std::longjmp(errors->jump, 1);
}

void on_jpeg_message(j_common_ptr, int) {}

constexpr int kMaxScans = 500;
constexpr const char* kTooManyScans = "Progressive JPEG image has more than 500 scans";

// The same refusal of progressive files with more than 500 scans as TJFLAG_LIMITSCANS.
void on_jpeg_progress(j_common_ptr info) {
  if (!info->is_decompressor || reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= kMaxScans) return;
  auto* errors = reinterpret_cast<JpegDecoder::Errors*>(info->err);
  std::snprintf(errors->text, sizeof errors->text, "%s", kTooManyScans);
  std::longjmp(errors->jump, 1);
}

constexpr int kIccMarker = JPEG_APP0 + 2;

// Reads the header, keeping the APP2 segments when `keep_icc`.
bool start_jpeg(JpegDecoder& decoder, ByteView source, bool keep_icc) {
  decoder.info.err = jpeg_std_error(&decoder.errors.manager);
  decoder.errors.manager.error_exit = on_jpeg_error;
  decoder.errors.manager.emit_message = on_jpeg_message;
  if (setjmp(decoder.errors.jump)) return false;
  jpeg_create_decompress(&decoder.info);
  decoder.created = true;
  decoder.progress.progress_monitor = on_jpeg_progress;
  decoder.info.progress = &decoder.progress;
  jpeg_mem_src(&decoder.info, source.data(), static_cast<unsigned long>(source.size()));
  if (keep_icc) jpeg_save_markers(&decoder.info, kIccMarker, 0xFFFF);
  jpeg_read_header(&decoder.info, TRUE);
  return true;
}

bool start_output(JpegDecoder& decoder, J_COLOR_SPACE colour_space) {
  if (setjmp(decoder.errors.jump)) return false;
  decoder.info.out_color_space = colour_space;
  jpeg_start_decompress(&decoder.info);
  return true;
}

bool read_lines(JpegDecoder& decoder, std::uint8_t* rows, std::size_t stride, std::uint32_t count) {
  if (setjmp(decoder.errors.jump)) return false;
  for (std::uint32_t done = 0; done < count;) {
    JSAMPROW row = rows + done * stride;
    const JDIMENSION read = jpeg_read_scanlines(&decoder.info, &row, 1);
    if (read == 0) {  // only a suspending source returns none; ours never does
      std::snprintf(decoder.errors.text, sizeof decoder.errors.text, "%s", "JPEG decoder returned no rows");
      return false;
    }
    done += read;
  }
  // TurboJPEG finishes the file (reading to its end marker) once the last row is out.
  if (decoder.info.output_scanline == decoder.info.output_height) jpeg_finish_decompress(&decoder.info);
  return true;
}

bool read_icc(JpegDecoder& decoder, JOCTET** profile, unsigned int* length) {
  if (setjmp(decoder.errors.jump)) return false;
  return jpeg_read_icc_profile(&decoder.info, profile, length) == TRUE;
}

class JpegRows final : public RowReader {
 public:
  [[nodiscard]] DecodeResult<void> open(ByteView source, PixelLimits limits) {
    if (!start_jpeg(decoder_, source, false)) return std::unexpected(std::string(decoder_.errors.text));
    size_ = {decoder_.info.image_width, decoder_.info.image_height};
    if (auto checked = check_pixel_limits(size_, limits); !checked) return checked;
    cmyk_ = decoder_.info.jpeg_color_space == JCS_CMYK || decoder_.info.jpeg_color_space == JCS_YCCK;
    if (!start_output(decoder_, cmyk_ ? JCS_CMYK : JCS_EXT_RGBA))
      return std::unexpected(std::string(decoder_.errors.text));
    return {};
  }
  [[nodiscard]] ImageSize size() const override { return size_; }
  [[nodiscard]] bool known_opaque() const override { return true; }
  [[nodiscard]] DecodeResult<void> read(std::uint8_t* rows, std::size_t stride, std::uint32_t count) override {
    if (!read_lines(decoder_, rows, stride, count)) return std::unexpected(std::string(decoder_.errors.text));
    if (cmyk_) {
      for (std::uint32_t y = 0; y < count; ++y)
        inverted_cmyk_to_rgba({rows + y * stride, size_.width * RgbaImage::kChannels});
    }
    return {};
  }

 private:
  JpegDecoder decoder_;
  ImageSize size_;
  bool cmyk_ = false;
};

}  // namespace

DecodeResult<std::unique_ptr<RowReader>> open_jpeg_rows(ByteView source, PixelLimits limits) {
  auto rows = std::make_unique<JpegRows>();
  if (auto opened = rows->open(source, limits); !opened) return std::unexpected(opened.error());
  return rows;
}

DecodeResult<Bytes> read_jpeg_profile(ByteView source) {
  JpegDecoder decoder;
  if (!start_jpeg(decoder, source, true)) return Bytes{};  // the pixel decode reports a damaged header
  // The profile may be split over up to 255 segments, each after a 14-byte tag; sum them
  // before libjpeg joins them.
  std::size_t total = 0;
  for (jpeg_saved_marker_ptr marker = decoder.info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == kIccMarker && marker->data_length >= 14 &&
        std::memcmp(marker->data, "ICC_PROFILE", 12) == 0) {
      total += marker->data_length - 14;
    }
  }
  if (total > kMaxColourProfileBytes) return std::unexpected(profile_too_large());
  JOCTET* joined = nullptr;
  unsigned int length = 0;
  if (!read_icc(decoder, &joined, &length) || joined == nullptr) return Bytes{};
  const std::unique_ptr<JOCTET, decltype(&std::free)> owned(joined, &std::free);
  const ByteView profile(joined, length);
  if (!is_rgb_profile(profile)) return Bytes{};
  return Bytes(profile.begin(), profile.end());
}

DecodeResult<ImageSize> read_jpeg_size(ByteView source) {
  auto handle = open();
  if (!handle) return std::unexpected(handle.error());
  const auto header = read_header(*handle, source);
  if (!header) return std::unexpected(header.error());
  return header->size;
}

// Through libjpeg rather than tjDecompress2: TurboJPEG reports a fatal error that follows
// any warning as a warning, which would pass a half-decoded page as good.
DecodeResult<RgbaImage> decode_jpeg(ByteView source, PixelLimits limits) {
  auto rows = open_jpeg_rows(source, limits);
  if (!rows) return std::unexpected(rows.error());
  auto image = allocate_pixels((*rows)->size(), limits);
  if (!image) return image;
  if (auto read = (*rows)->read(image->pixels().data(), image->row_bytes(), image->height()); !read) {
    return std::unexpected(read.error());
  }
  return image;
}

}  // namespace ruded::images::detail
