// A failure of the wallet's core as the native tests compare it: a refusal by its cause (the
// page's sentence for it belongs to the wallet feature), any other error by its display text.
#pragma once

#include <string>
#include <variant>

#include "native/wallet/wallet_network.hpp"

namespace ruded::wallet::test_nodes {

inline std::string failure_name(const WalletFailure& failure) {
  if (const auto* refusal = std::get_if<WalletRefusal>(&failure)) {
    switch (*refusal) {
      case WalletRefusal::InvalidChainId:
        return "refused: invalid chain ID";
      case WalletRefusal::UnsupportedNetwork:
        return "refused: unsupported network";
      case WalletRefusal::InvalidConfirmationCount:
        return "refused: invalid confirmation count";
    }
  }
  return std::get<NativeError>(failure).display();
}

}  // namespace ruded::wallet::test_nodes
