/*
 * Connects the create_publisher command to its coroutine and turns the resulting identity into the
 * JSON value the page receives.
 */
#include "app/vaults/vault_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/records/json_record.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::PublisherIdentityView);

namespace ruded::app {

void register_vault_commands(commands::CommandBodies& bodies) {
  using boost::asio::awaitable;
  using commands::CommandResult;
  // The lambda captures nothing and takes args by value, so the passphrase lives in the coroutine
  // frame until it is moved on; app is a reference and must outlast the call.
  bodies.set<commands::CreatePublisher>([](App& app, commands::CreatePublisher::Args args) -> awaitable<CommandResult> {
    auto identity = co_await create_publisher(*app.states().author_network, app.data_directory(),
                                              std::move(args.passphrase));
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    // The record writer keeps the members in their order: publisherId, rootPublicKey,
    // paymentWalletAddress.
    co_return commands::JsonValue::parse(records::to_json_text(*identity));
  });
}

}  // namespace ruded::app
