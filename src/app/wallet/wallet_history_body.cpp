/*
 * Registers the body that answers the author_wallet_history command, once with the real vault
 * unlock and once with an unlock given by the caller. The first form only forwards to the second,
 * which unlocks under the operation lock, scans without it and returns the history as JSON.
 */
#include "app/wallet/wallet_history_body.hpp"

#include <optional>
#include <utility>

#include "app/shell/app.hpp"
#include "app/wallet/wallet_access.hpp"
#include "native/records/json_record.hpp"
#include "native/wallet/wallet_history.hpp"

namespace ruded::app {

void register_author_wallet_history(commands::CommandBodies& bodies) {
  register_author_wallet_history(
      bodies, [](std::filesystem::path directory, std::string_view passphrase, bool service_running) {
        return unlock_author_wallet(std::move(directory), passphrase, service_running);
      });
}

void register_author_wallet_history(commands::CommandBodies& bodies, AuthorWalletUnlock unlock) {
  using namespace commands;
  using boost::asio::awaitable;
  // The closure owns unlock and the coroutine reads it after suspending, so the closure must
  // outlive its running calls.
  bodies.set<AuthorWalletHistory>(
      [unlock = std::move(unlock)](App& app, AuthorWalletHistory::Args args) -> awaitable<CommandResult> {
        AuthorNetworkState& network = *app.states().author_network;
        std::optional<wallet::PaymentWalletSecret> secret;
        {
          auto operation = co_await network.operation_lock.lock();
          const bool service_running = co_await author_service_running(network);
          auto unlocked = co_await unlock(app.data_directory(), args.passphrase.view(), service_running);
          // Leaving here also ends the block, which releases the lock; no secret has been stored
          // yet.
          if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
          secret.emplace(std::move(*unlocked));
        }
        // The scan may take long: no lock from here on.
        auto history = co_await wallet::load_wallet_history(std::move(args.rpc_url), std::move(args.chain_id),
                                                            std::move(args.token_address), *secret);
        secret.reset();  // the secret's own storage wipes it
        if (!history) co_return std::unexpected(std::move(history.error()));
        // The loaded history is itself written as the record, with no conversion between.
        co_return JsonValue::parse(records::to_json_text(*history));
      });
}

}  // namespace ruded::app
