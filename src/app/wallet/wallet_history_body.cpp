#include "app/wallet/wallet_history_body.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"
#include "native/wallet/wallet_history.hpp"

namespace ruded::app {

void register_author_wallet_history(commands::CommandBodies& bodies, AuthorWalletUnlock unlock) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<AuthorWalletHistory>(
      [unlock = std::move(unlock)](App& app, AuthorWalletHistory::Args args) -> awaitable<CommandResult> {
        AuthorNetworkState& network = *app.states().author_network;
        std::optional<wallet::PaymentWalletSecret> secret;
        {
          auto operation = co_await network.operation_lock.lock();
          bool service_running = false;
          {
            auto session = co_await network.service_session.lock();
            service_running = *session != nullptr;
          }
          auto unlocked = co_await unlock(app.data_directory(), args.passphrase, !service_running);
          if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
          secret.emplace(std::move(*unlocked));
        }
        // The scan may take long: no lock from here on.
        auto history = co_await wallet::load_wallet_history(std::move(args.rpc_url), std::move(args.chain_id),
                                                            std::move(args.token_address), *secret);
        secret.reset();  // the secret's own storage wipes it
        if (!history) co_return std::unexpected(std::move(history.error()));
        co_return JsonValue::parse(records::to_json_text(*history));
      });
}

}  // namespace ruded::app
