/*
 * Assembles the AppContext from identity constants, literal window settings and the packed tables;
 * the AssetProvider keeps only views of those tables, so no page is decompressed here.
 */
#include "app/context/app_context.hpp"

#include "app/context/app_identity.hpp"

namespace ruded::app::context {

AppContext build_context() {
  // Designated initialisers must follow the structs' member order, so a new field takes the same
  // position here as in its declaration.
  return AppContext{
      .product_name = kProductName,
      .version = kVersion,
      .identifier = kAppIdentifier,
      .package = {.name = kPackageName,
                  .description = "Ruded native publisher application",
                  .version = kVersion,
                  .major = 1,
                  .minor = 0,
                  .patch = 0},
      .window = {.label = "main",
                 .start_page = "author.html",
                 .title = "Ruded Author",
                 .width = 1180,
                 .height = 780,
                 .min_width = 720,
                 .min_height = 620,
                 .resizable = true,
                 .decorations = true,
                 .zoom_hotkeys = false},
      .assets = AssetProvider(packed_assets(), packed_script_hash_sources()),
      .icon = packed_window_icon(),
  };
}

}  // namespace ruded::app::context
