// QR codes as PNG images, for the publisher link and the wallet's receive address.
// Pure computation, no shared state: callable from any thread (the two QR commands call it
// inline on the main thread, so it is kept small: at most 512 bytes of content).
#pragma once

#include <cstddef>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app::qr {

inline constexpr std::size_t kMaxQrContentBytes = 512;
inline constexpr int kQuietZoneModules = 4;
inline constexpr int kMinimumImagePixels = 384;

// The content as a QR code (ISO/IEC 18004): error correction level M, the smallest version
// that holds it, segment modes chosen automatically (case-sensitive); drawn with a quiet
// zone of 4 modules, each module max(1, ceil(384 / (N + 8))) pixels square, dark modules 0
// and light 255, written as an 8-bit greyscale PNG. Failures (InvalidProtocolObject):
// "QR content exceeds its limit" (empty, or more than 512 bytes), "QR content cannot be
// encoded", "QR image encoding failed: <the PNG writer's text>".
[[nodiscard]] Result<Bytes> render_qr_png(ByteView content);

// Module side in pixels for a symbol of `modules` per side.
[[nodiscard]] constexpr int qr_module_pixels(int modules) {
  const int span = modules + 2 * kQuietZoneModules;
  const int side = (kMinimumImagePixels + span - 1) / span;
  return side < 1 ? 1 : side;
}

}  // namespace ruded::app::qr
