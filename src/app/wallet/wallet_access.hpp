// The author's payment wallet as the wallet commands reach it: the secret out of the author
// vault (a legacy vault given its wallet once, never while sharing runs), the page's three
// network texts turned into a network handle, and the body of author_wallet_state.
// Coroutines on the runtime; callers hold operation_lock where stated.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/state/author_network_state.hpp"
#include "app/wallet/wallet_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/wallet_key.hpp"
#include "native/wallet/wallet_network.hpp"

namespace ruded::app {

inline constexpr std::string_view kPaymentWalletUnavailable = "The Author payment wallet is unavailable.";

// The payment wallet secret. The caller holds operation_lock and read `service_running`
// under it. "Use a passphrase of at least 12 characters." (before any file is read),
// "Create or restore a publisher identity first.", "The publisher passphrase is incorrect.",
// "Stop the Author Onion Service before creating this legacy wallet." (file untouched),
// the generator's, sealer's or writer's text, "The Author payment wallet is unavailable.".
[[nodiscard]] async::awaitable<std::expected<wallet::PaymentWalletSecret, std::string>> unlock_author_wallet(
    std::filesystem::path data_directory, std::string_view passphrase, bool service_running);

// Whether a running Author Onion Service is in service_session, read under its own lock and
// released at once. The caller holds operation_lock, so the answer holds until it lets go.
[[nodiscard]] async::awaitable<bool> author_service_running(AuthorNetworkState& author_network);

// The page's network, resolved as the history resolves it.
using wallet::choose_wallet_network;
using wallet::EvmWalletHandle;
using wallet::NativeSeiWalletHandle;
using wallet::open_wallet_network;
using wallet::WalletNetworkChoice;
using wallet::WalletNetworkHandle;

// A failure of the wallet's core as the page's text: a refusal's sentence, or the error's
// display text unchanged.
[[nodiscard]] std::string wallet_failure_text(const wallet::WalletFailure& failure);

// The resolution and the balances: the overview with an empty transfer list.
[[nodiscard]] async::awaitable<std::expected<contract::AuthorWalletOverview, std::string>>
collect_author_wallet_state(std::string rpc_url, std::string_view chain_id, std::string_view token_address,
                            const wallet::PaymentWalletSecret& secret);

// The body: operation_lock for the whole call (RPC included), the service flag, the
// secret, the overview; the secret is wiped before the lock is released.
[[nodiscard]] async::awaitable<std::expected<contract::AuthorWalletOverview, std::string>> author_wallet_state(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, std::string_view passphrase,
    std::string rpc_url, std::string chain_id, std::string token_address);

}  // namespace ruded::app
