// A withdrawal from the payment wallet in two reviewed steps. prepare_author_wallet_send
// reads the balances and the fees, decides whether the wallet can pay, and when it can signs
// the transaction and keeps it (the one WalletSendPreparation of the process, for 600 s) in
// AuthorNetworkState's wallet_send_preparation. confirm_author_wallet_send broadcasts exactly
// those bytes, once: after any attempt the preparation is gone.
//
// A broadcast whose fate is open (a time-out, a redirect, a 5xx, an unreadable answer, a
// JSON-RPC error, a missing or other hash) is a success with acceptedByRpc false, never "not
// sent": the transaction may be on its way. Only a failure before the request could reach
// the endpoint, and a 4xx refusal, are errors.
//
// Locks: the preparation holds operation_lock throughout (vault, RPC, signing), reads
// service_session and releases it, and takes wallet_send_preparation last, only for the
// swap. The confirmation takes wallet_send_preparation alone, briefly, never across a request.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/author_network_state.hpp"
#include "app/wallet/wallet_access.hpp"
#include "native/async/awaitable.hpp"
#include "native/wallet/eip1559.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::app {

inline constexpr std::uint64_t kWalletSendLifetimeSeconds = 600;
inline constexpr std::string_view kNativeSeiAmountInvalid = "Enter a positive native-SEI amount in wei.";
inline constexpr std::string_view kPrepareWalletSendAgain =
    "Prepare this wallet transaction again before confirming it.";
inline constexpr std::string_view kWalletSendExpired = "This wallet transaction preparation expired. Prepare it again.";

// The prepared, signed withdrawal, with the very handle it was read through.
struct WalletSendPreparation {
  wallet::SignedEvmTransaction transaction;
  WalletNetworkHandle network;
  std::string preparation_id;  // new_transfer_token("wallet-send")
  std::uint64_t expires_at = 0;
};

using WalletSendSlot = async::AsyncMutexCell<std::shared_ptr<WalletSendPreparation>>;
// The Unix clock; tests pass their own.
using UnixSecondsClock = std::function<std::expected<std::uint64_t, std::string>()>;
[[nodiscard]] UnixSecondsClock system_unix_clock();

// The parsed withdrawal amount when present and positive, else "Enter a positive native-SEI
// amount in wei." (on both kinds of network).
template <class T>
std::expected<T, std::string> err_native_sei_amount_invalid(std::optional<T> value) {
  if (value) return std::move(*value);
  return std::unexpected(std::string(kNativeSeiAmountInvalid));
}

// The preparation proper (the caller holds operation_lock and passes the unlocked secret).
[[nodiscard]] async::awaitable<std::expected<contract::WalletSendPreparationView, std::string>>
plan_author_wallet_send(WalletSendSlot& slot, const wallet::PaymentWalletSecret& secret, std::string rpc_url,
                        std::string_view chain_id, std::string_view token_address, std::string_view recipient,
                        std::string_view amount_minor, const UnixSecondsClock& clock = system_unix_clock());

// Its part on the network the page's texts resolved to: the balances, the fees, the verdict
// (signed when ready) and the slot's swap. On an ERC-20 network the recipient is checked
// before any request; on the native one after the balances.
[[nodiscard]] async::awaitable<std::expected<contract::WalletSendPreparationView, std::string>>
plan_author_wallet_send_on(WalletSendSlot& slot, const wallet::PaymentWalletSecret& secret, WalletNetworkHandle network,
                           std::string_view recipient, records::UInt128 amount,
                           const UnixSecondsClock& clock = system_unix_clock());

[[nodiscard]] async::awaitable<std::expected<contract::WalletSendPreparationView, std::string>>
prepare_author_wallet_send(AuthorNetworkState& author_network, std::filesystem::path data_directory,
                           std::string_view passphrase, std::string rpc_url, std::string chain_id,
                           std::string token_address, std::string recipient, std::string amount_minor,
                           const UnixSecondsClock& clock = system_unix_clock());

struct WalletSendResult {
  std::string transaction_hash;  // computed here from the signed bytes
  bool accepted_by_rpc = false;
};

// The broadcast, then the preparation removed if the slot still holds that identifier.
[[nodiscard]] async::awaitable<std::expected<WalletSendResult, std::string>> submit_wallet_preparation(
    std::string preparation_id, WalletSendSlot& slot, const UnixSecondsClock& clock = system_unix_clock());

}  // namespace ruded::app
