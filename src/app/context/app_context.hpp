// The application context: the product's identity, the one window, the security policy,
// the packed pages and the window icon, all fixed at build time. build_context() makes it
// once, on the context thread at start-up; afterwards it is read-only and may be read from
// any thread.
#pragma once

#include <string_view>

#include "app/context/asset_provider.hpp"
#include "app/context/packed_assets.hpp"

namespace ruded::app::context {

struct PackageInfo {
  std::string_view name;
  std::string_view description;
  std::string_view version;
  int major;
  int minor;
  int patch;
};

struct WindowConfig {
  std::string_view label;
  std::string_view start_page;  // resolved against the application's own origin
  std::string_view title;
  int width;                    // inner size, logical pixels
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool decorations;
  bool zoom_hotkeys;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  PackageInfo package;
  WindowConfig window;
  AssetProvider assets;
  WindowIcon icon;
};

// Takes the packed tables; performs no input or output.
[[nodiscard]] AppContext build_context();

}  // namespace ruded::app::context
