/*
 * Checks a wallet address and renders it as a QR image, returning the first failure as text.
 */
#include "app/wallet/receive_qr.hpp"

#include <algorithm>
#include <string>

#include "app/qr/qr_png.hpp"
#include "native/text/ascii.hpp"
#include "native/wallet/evm_text.hpp"

namespace ruded::app {

commands::CommandResult generate_wallet_receive_qr(std::string_view address) {
  if (auto checked = ruded::wallet::parse_evm_address(address); !checked) {
    return std::unexpected(checked.error().display());
  }
  // Addresses that differ just in letter case give the same image. The lower-cased temporary lives
  // until rendering returns.
  auto png = qr::render_qr_png(as_bytes(text::ascii_lower_case(address)));
  if (!png) return std::unexpected(png.error().display());
  return commands::JsonValue(*png);
}

}  // namespace ruded::app
