/*
 * Settles the pasted text into one link string before drawing it: text that parses as a share link
 * is reformatted, and anything else goes through the resolver and is rebuilt as a public link.
 */
#include "app/qr/publisher_qr.hpp"

#include <string>

#include "app/qr/qr_png.hpp"
#include "native/network/share_link_codec.hpp"

namespace ruded::app::qr {

commands::CommandResult generate_publisher_qr(std::string_view publisher_link) {
  std::string content;
  if (auto link = network::parse_share_link_text(publisher_link)) {
    content = network::format_share_link(*link);
  } else {
    // The resolver's failure becomes the fixed sentence, while a failed rebuild keeps its own
    // text.
    const auto canonical = network::resolve_share_input(publisher_link);
    if (!canonical) return std::unexpected(std::string(kInvalidPublisherLink));
    auto rebuilt = network::build_public_share_link(*canonical);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    content = std::move(*rebuilt);
  }
  auto png = render_qr_png(as_bytes(content));
  if (!png) return std::unexpected(png.error().display());
  return commands::JsonValue(*png);
}

}  // namespace ruded::app::qr
