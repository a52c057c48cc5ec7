// The wallet's receive-address QR code: the address, lower-cased, as a PNG image.
// Runs inline on the main thread (small, no state).
#pragma once

#include <string_view>

#include "app/commands/command_call.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

// The command body: the address checked by the wallet's address rule, lower-cased and
// rendered; the PNG as a JSON array of byte values, or the error's display text
// ("payment is not final: invalid EVM address", "invalid protocol object: ...").
[[nodiscard]] commands::CommandResult generate_wallet_receive_qr(std::string_view address);

}  // namespace ruded::app
