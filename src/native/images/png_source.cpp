// PNG through libpng. libpng reports errors by longjmp, so every function that arms
// setjmp keeps no object with a destructor in its frame and touches only the reader.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "native/images/detail/source_decoder.hpp"

namespace ruded::images::detail {

namespace {

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ByteView data;
  std::size_t offset = 0;
  char error[256] = {};

  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

void on_error(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  std::strncpy(reader->error, message, sizeof reader->error - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (length > reader->data.size() - reader->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, reader->data.data() + reader->offset, length);
  reader->offset += length;
}

// Reads the chunks up to the first IDAT. Ancillary chunks (text, ICC profiles, unknown
// ones) are skipped unread: compressed text could otherwise inflate to gigabytes across
// many chunks, and none of them changes the pixels we produce. tRNS and PLTE are kept.
bool read_info(PngReader& reader, std::uint32_t max_side) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_user_limits(reader.png, max_side, max_side);
  png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_read_fn(reader.png, &reader, on_read);
  png_read_info(reader.png, reader.info);
  return true;
}

// Asks libpng for 8-bit RGBA whatever the stored type: palettes and low bit depths
// expanded, tRNS turned into alpha, 16-bit samples scaled with rounding, grey made RGB,
// opaque types given alpha 255, interlaced passes combined.
bool set_rgba8_output(PngReader& reader) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_set_expand(reader.png);
  png_set_scale_16(reader.png);
  png_set_gray_to_rgb(reader.png);
  png_set_add_alpha(reader.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  return true;
}

bool read_rows(PngReader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_image(reader.png, rows);
  return true;
}

[[nodiscard]] DecodeResult<ImageSize> open(PngReader& reader, ByteView source, std::uint32_t max_side) {
  reader.data = source;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
  if (reader.png == nullptr) return std::unexpected("out of memory");
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return std::unexpected("out of memory");
  if (!read_info(reader, max_side)) return std::unexpected(std::string(reader.error));
  return ImageSize{png_get_image_width(reader.png, reader.info), png_get_image_height(reader.png, reader.info)};
}

bool read_some_rows(PngReader& reader, png_bytepp rows, std::uint32_t count) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_rows(reader.png, rows, nullptr, count);
  return true;
}

class PngRows final : public RowReader {
 public:
  // False (no error) for an interlaced file, whose rows are only whole after the last pass.
  [[nodiscard]] DecodeResult<bool> open(ByteView source, PixelLimits limits) {
    const auto size = ruded::images::detail::open(reader_, source, limits.max_side);
    if (!size) return std::unexpected(size.error());
    size_ = *size;
    if (auto checked = check_pixel_limits(size_, limits); !checked) return std::unexpected(checked.error());
    if (png_get_interlace_type(reader_.png, reader_.info) != PNG_INTERLACE_NONE) return false;
    opaque_ = (png_get_color_type(reader_.png, reader_.info) & PNG_COLOR_MASK_ALPHA) == 0 &&
              png_get_valid(reader_.png, reader_.info, PNG_INFO_tRNS) == 0;
    if (!set_rgba8_output(reader_)) return std::unexpected(std::string(reader_.error));
    if (png_get_rowbytes(reader_.png, reader_.info) != std::size_t{size_.width} * RgbaImage::kChannels) {
      return std::unexpected("unexpected PNG row layout");
    }
    return true;
  }
  [[nodiscard]] ImageSize size() const override { return size_; }
  [[nodiscard]] bool known_opaque() const override { return opaque_; }
  [[nodiscard]] DecodeResult<void> read(std::uint8_t* rows, std::size_t stride, std::uint32_t count) override {
    pointers_.resize(count);
    for (std::uint32_t y = 0; y < count; ++y) pointers_[y] = rows + y * stride;
    if (!read_some_rows(reader_, pointers_.data(), count)) return std::unexpected(std::string(reader_.error));
    return {};
  }

 private:
  PngReader reader_;
  ImageSize size_;
  bool opaque_ = false;
  std::vector<png_bytep> pointers_;
};

[[nodiscard]] std::uint32_t be32(ByteView bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Inflates a zlib stream, or nullopt when it is damaged; `too_large` when it holds more
// than `limit` bytes, which are never all inflated.
[[nodiscard]] std::optional<Bytes> inflate_bounded(ByteView compressed, std::size_t limit, bool& too_large) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  Bytes out(limit + 1);
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  if (stream.total_out > limit) {
    too_large = true;
    return std::nullopt;
  }
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(stream.total_out);
  return out;
}

}  // namespace

DecodeResult<std::unique_ptr<RowReader>> open_png_rows(ByteView source, PixelLimits limits) {
  auto rows = std::make_unique<PngRows>();
  const auto opened = rows->open(source, limits);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unique_ptr<RowReader>();
  return rows;
}

// libpng would inflate the profile under its own 8 MB chunk limit and drop a larger one
// with only a warning, so the chunks before the first IDAT are walked here instead: the
// first iCCP (keyword, NUL, compression method 0, zlib stream) with an intact CRC is
// inflated up to the cap and no further.
DecodeResult<Bytes> read_png_profile(ByteView source) {
  std::size_t at = 8;  // after the signature
  if (source.size() < at) return Bytes{};
  while (source.size() - at >= 12) {
    const std::uint32_t length = be32(source.subspan(at, 4));
    const std::string_view type = as_text(source.subspan(at + 4, 4));
    if (length > source.size() - at - 12 || type == "IDAT" || type == "IEND") break;
    const ByteView data = source.subspan(at + 8, length);
    if (type == "iCCP") {
      const auto crc = crc32(crc32(0, source.data() + at + 4, 4), data.data(), static_cast<uInt>(data.size()));
      const auto name_end = std::find(data.begin(), data.end(), std::uint8_t{0});
      const auto name_length = static_cast<std::size_t>(name_end - data.begin());
      if (crc != be32(source.subspan(at + 8 + length, 4)) || name_length + 2 > data.size() ||
          data[name_length + 1] != 0) {
        return Bytes{};
      }
      bool too_large = false;
      auto profile = inflate_bounded(data.subspan(name_length + 2), kMaxColourProfileBytes, too_large);
      if (too_large) return std::unexpected(profile_too_large());
      if (!profile || !is_rgb_profile(*profile)) return Bytes{};
      return std::move(*profile);
    }
    at += std::size_t{length} + 12;
  }
  return Bytes{};
}

DecodeResult<ImageSize> read_png_size(ByteView source) {
  PngReader reader;
  // The caller applies its own size limits with its own message; libpng's are lifted.
  return open(reader, source, std::numeric_limits<std::int32_t>::max());
}

DecodeResult<RgbaImage> decode_png(ByteView source, PixelLimits limits) {
  PngReader reader;
  const auto size = open(reader, source, limits.max_side);
  if (!size) return std::unexpected(size.error());
  auto image = allocate_pixels(*size, limits);
  if (!image) return image;
  if (!set_rgba8_output(reader)) return std::unexpected(std::string(reader.error));
  if (png_get_rowbytes(reader.png, reader.info) != image->row_bytes()) {
    return std::unexpected("unexpected PNG row layout");
  }
  std::vector<png_bytep> rows(image->height());
  for (std::uint32_t y = 0; y < image->height(); ++y) rows[y] = image->row(y).data();
  if (!read_rows(reader, rows.data())) return std::unexpected(std::string(reader.error));
  return image;
}

}  // namespace ruded::images::detail
