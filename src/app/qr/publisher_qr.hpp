// The publisher QR code: what the author pasted (a publisher or chapter link, or a public
// share link carrying one) normalised by the share-link rules and rendered as a PNG.
// Runs inline on the main thread (small, no state).
#pragma once

#include <string_view>

#include "app/commands/command_call.hpp"

namespace ruded::app::qr {

inline constexpr std::string_view kInvalidPublisherLink =
    "Enter a valid Ruded publisher, chapter, or public share link.";

// The command body of generate_publisher_qr. A share link renders as its canonical text; a
// public share link as the public link rebuilt from the canonical link it carries (only
// its "target" pair). The PNG as a JSON array of byte values, or kInvalidPublisherLink,
// or the renderer's display text ("invalid protocol object: ...").
[[nodiscard]] commands::CommandResult generate_publisher_qr(std::string_view publisher_link);

}  // namespace ruded::app::qr
