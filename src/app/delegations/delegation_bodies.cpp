/*
 * Connects the three delegation commands to the coroutines that do their work. Each body takes
 * what it needs from the application object, hands over the arguments, and passes an error text on
 * unchanged. Summaries are written as JSON text by the record codec and parsed back into the JSON
 * value a command answers with.
 */
#include "app/delegations/delegation_bodies.hpp"

#include "app/delegations/delegation_commands.hpp"
#include "app/delegations/delegation_listing.hpp"
#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"

namespace ruded::app {

void register_delegation_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<CreateDelegation>([](App& app, CreateDelegation::Args args) -> awaitable<CommandResult> {
    // The strings are moved into the coroutine's own parameters, while the network state is passed
    // by reference and has to outlive the command.
    auto summary = co_await create_delegation(*app.states().author_network, app.data_directory(),
                                              std::move(args.passphrase), std::move(args.delegate_public_key),
                                              std::move(args.capabilities), args.valid_days);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return JsonValue::parse(records::to_json_text(*summary));
  });
  bodies.set<ListDelegations>([](App& app, ListDelegations::Args) -> awaitable<CommandResult> {
    auto rows = co_await list_delegations(app.data_directory());
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return JsonValue::parse(records::to_json_text(*rows));
  });
  bodies.set<RevokeDelegation>([](App& app, RevokeDelegation::Args args) -> awaitable<CommandResult> {
    auto revoked = co_await revoke_delegation(*app.states().author_network, app.data_directory(),
                                              std::move(args.passphrase), std::move(args.delegation_hash),
                                              std::move(args.reason));
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));
    // Revoking yields no value of its own, so success is answered with true.
    co_return JsonValue(true);
  });
}

}  // namespace ruded::app
