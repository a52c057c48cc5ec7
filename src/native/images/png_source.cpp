// PNG through libpng. libpng reports errors by longjmp, so every function that arms
// setjmp keeps no object with a destructor in its frame and touches only the reader.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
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

}  // namespace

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
