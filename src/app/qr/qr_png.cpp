#include "app/qr/qr_png.hpp"

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include <png.h>
#include <qrencode.h>

namespace ruded::app::qr {
namespace {

struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// State shared with libpng's callbacks. libpng reports errors by longjmp, so the writing
// function below keeps only trivially destructible locals between setjmp and its return.
struct PngWriteState {
  Bytes* out = nullptr;
  char error[200] = {};
};

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

void on_png_flush(png_structp) {}

void on_png_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::strncpy(state->error, message != nullptr ? message : "unknown error", sizeof state->error - 1);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Writes `side` rows of `side` grey pixels; returns false with state.error set on failure.
bool write_grey_png(const std::uint8_t* pixels, png_uint_32 side, PngWriteState& state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::strncpy(state.error, "cannot create the PNG writer", sizeof state.error - 1);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::strncpy(state.error, "cannot create the PNG header", sizeof state.error - 1);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &state, on_png_write, on_png_flush);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive row filtering
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < side; ++y) {
    png_write_row(png, pixels + static_cast<std::size_t>(y) * side);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<Bytes> render_qr_png(ByteView content) {
  if (content.empty() || content.size() > kMaxQrContentBytes) return fail_protocol("QR content exceeds its limit");

  // The string encoder picks numeric, alphanumeric and byte segments itself; it stops at a
  // NUL byte, so content holding one is encoded as a single byte segment instead.
  std::unique_ptr<QRcode, QrCodeDeleter> code;
  if (std::memchr(content.data(), 0, content.size()) == nullptr) {
    const std::string text(as_text(content));
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(content.size()), content.data(), 0, QR_ECLEVEL_M));
  }
  if (!code || code->width <= 0) return fail_protocol("QR content cannot be encoded");

  const int modules = code->width;
  const int scale = qr_module_pixels(modules);
  const int side = (modules + 2 * kQuietZoneModules) * scale;
  Bytes pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each module byte is set for a dark module.
      if ((code->data[static_cast<std::size_t>(y) * static_cast<std::size_t>(modules) + static_cast<std::size_t>(x)] &
           1U) == 0) {
        continue;
      }
      const int top = (y + kQuietZoneModules) * scale;
      const int left = (x + kQuietZoneModules) * scale;
      for (int row = top; row < top + scale; ++row) {
        std::memset(pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(side) +
                        static_cast<std::size_t>(left),
                    0, static_cast<std::size_t>(scale));
      }
    }
  }

  Bytes png;
  PngWriteState state;
  state.out = &png;
  if (!write_grey_png(pixels.data(), static_cast<png_uint_32>(side), state)) {
    return fail_protocol(std::string("QR image encoding failed: ") + state.error);
  }
  return png;
}

}  // namespace ruded::app::qr
