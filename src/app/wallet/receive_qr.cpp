#include "app/wallet/receive_qr.hpp"

#include <algorithm>
#include <string>

#include "app/qr/qr_png.hpp"
#include "native/wallet/evm_text.hpp"

namespace ruded::app::wallet {

commands::CommandResult generate_wallet_receive_qr(std::string_view address) {
  if (auto checked = ruded::wallet::parse_evm_address(address); !checked) {
    return std::unexpected(checked.error().display());
  }
  std::string lowered(address);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
  auto png = qr::render_qr_png(as_bytes(lowered));
  if (!png) return std::unexpected(png.error().display());
  return commands::JsonValue(*png);
}

}  // namespace ruded::app::wallet
