#include "app/wallet/receive_qr.hpp"

#include <algorithm>
#include <string>

#include "app/qr/qr_png.hpp"

namespace ruded::app::wallet {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<void> check_receive_address_text(std::string_view text) {
  if (text.size() != 42 || !text.starts_with("0x") || !std::all_of(text.begin() + 2, text.end(), is_hex_digit)) {
    return fail(NativeError::payment_not_final("invalid EVM address"));
  }
  return {};
}

commands::CommandResult generate_wallet_receive_qr(std::string_view address) {
  if (auto checked = check_receive_address_text(address); !checked) {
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
