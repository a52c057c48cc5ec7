// The pages packed into the executable at build time (the generated packed_assets.cpp,
// written by the packer in packer/). Static, read-only tables: any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::app::context {

// One file of ui/: its request path ("/author.html") and its bytes as one Brotli stream.
struct PackedAsset {
  std::string_view path;
  ByteView brotli;
  std::size_t served_size;
};

// The window icon: rows top to bottom, four bytes per pixel (R, G, B, A).
struct WindowIcon {
  int width;
  int height;
  ByteView rgba;
};

// Sorted by path.
[[nodiscard]] std::span<const PackedAsset> packed_assets();
// "'sha256-<Base64>'" of every packed script file, in path order.
[[nodiscard]] std::span<const std::string_view> packed_script_hash_sources();
[[nodiscard]] WindowIcon packed_window_icon();

}  // namespace ruded::app::context
