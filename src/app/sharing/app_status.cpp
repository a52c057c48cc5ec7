/*
 * Gathers the page's status from three sources in turn: the running session, the file system and
 * the wallet network tables. The braces around each session read release its lock at once, so the
 * file test does not hold up a start or stop of sharing. When nothing is shared, the session
 * fields keep their default values.
 */
#include "app/sharing/app_status.hpp"

#include <system_error>
#include <utility>

#include "app/state/author_service_session.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/files/blocking_io.hpp"
#include "native/payment/wallet_networks.hpp"

namespace ruded::app {

namespace fs = std::filesystem;
using contract::AppStatus;

namespace {

// The values are matched to the preset's fields by position, so their order here must follow the
// order of declaration in WalletNetworkPreset.
contract::WalletNetworkPreset preset_view(const payment::WalletNetwork& network) {
  return {std::string(network.id),
          std::string(network.label),
          std::to_string(network.chain_id),
          std::string(network.token_address),
          std::string(network.token_symbol),
          network.asset_decimals,
          std::string(network.native_symbol),
          std::string(network.rpc_url),
          std::to_string(network.confirmations)};
}

}  // namespace

contract::PaymentConfig build_payment_config() {
  const contract::WalletNetworkPreset active = preset_view(payment::active_wallet_network());
  contract::PaymentConfig config{active.id,
                                 active.network_label,
                                 active.chain_id,
                                 active.token_address,
                                 active.token_symbol,
                                 active.asset_decimals,
                                 active.native_symbol,
                                 active.rpc_url,
                                 active.confirmations,
                                 {}};
  // Fills the list left empty at the end of the initialiser above, keeping the order of the source
  // table.
  for (const payment::WalletNetwork& network : payment::legacy_wallet_networks()) {
    config.legacy_wallet_networks.push_back(preset_view(network));
  }
  return config;
}

async::awaitable<std::expected<AppStatus, std::string>> app_status(AuthorNetworkState& author_network,
                                                                   fs::path data_directory) {
  AppStatus status;
  {
    auto session = co_await author_network.service_session.lock();
    if (const auto& running = *session) {
      status.author_onion = running->onion_host;
      auto snapshot = sharing_status_snapshot(*running->status);
      // The sharing's own error wins; a request error shows only when there is none. Moving out of
      // the snapshot is fine because the lines below read just its counters.
      status.author_last_error = snapshot.last_error ? std::move(snapshot.last_error) : std::move(snapshot.request_error);
      status.author_rendezvous_requests = snapshot.rendezvous_requests;
      status.author_stream_requests = snapshot.stream_requests;
    }
  }

  // An entry of that name, whatever it is (a dangling link included), counts.
  const fs::path vault_path = data_directory / kAuthorVaultFileName;
  auto probe = [&vault_path]() -> std::expected<bool, std::string> {
    std::error_code error;
    const auto entry = fs::symlink_status(vault_path, error);
    // A missing file can arrive as an error code too, so that code passes through and gives false.
    // Another error, such as permission denied, fails the whole call.
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
    return fs::exists(entry);
  };
  auto exists = co_await files::run_blocking_io(std::move(probe));
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  status.publisher_exists = *exists;
  status.data_directory = data_directory.string();
  status.tor_enabled = true;

  {
    // Locked afresh, since the session seen earlier may have ended during the file test.
    auto session = co_await author_network.service_session.lock();
    if (const auto& running = *session) status.sharing = sharing_status_snapshot(*running->status);
  }
  status.payment_config = build_payment_config();
  status.protocol_version = 1;
  co_return status;
}

}  // namespace ruded::app
