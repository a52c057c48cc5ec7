/*
 * Connects the four updater commands to the application's command table. Each handler builds an
 * environment from the App, awaits the matching updater function on the shared updater state, and
 * turns the outcome into a command result: an error text is passed on, a record becomes JSON.
 */
#include "app/updater/updater_bodies.hpp"

#include "app/shell/app.hpp"
#include "app/shell/exit_request.hpp"
#include "app/updater/update_commands.hpp"
#include "app/updater/update_install.hpp"
#include "native/records/json_record.hpp"

namespace ruded::app {
namespace {

// The emit callback keeps a reference to app, so the App must outlive the environment and any
// command using it.
updater::UpdaterEnvironment environment_of(App& app) {
  return updater::built_in_environment(app.data_directory(), [&app](std::string_view event, std::string body) {
    return app.events().emit(event, std::move(body));
  });
}

}  // namespace

void register_updater_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  // The handlers capture nothing and take their arguments by value, since a coroutine's frame
  // keeps its parameters but not its lambda's captures. The environment is a local for the same
  // reason: the updater function holds only a reference to it while suspended.
  bodies.set<CheckForUpdate>([](App& app, CheckForUpdate::Args args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto status = co_await updater::check_for_update(*app.states().updater, env, args.manual);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return JsonValue::parse(records::to_json_text(*status));
  });
  bodies.set<DownloadUpdate>([](App& app, DownloadUpdate::Args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto result = co_await updater::download_update(*app.states().updater, env);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return JsonValue::parse(records::to_json_text(*result));
  });
  bodies.set<SkipUpdate>([](App& app, SkipUpdate::Args args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto skipped = co_await updater::skip_update(*app.states().updater, env, std::move(args.version));
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
    // Skipping has no result record, so success is answered with JSON null.
    co_return JsonValue(nullptr);
  });
  bodies.set<ApplyUpdate>([](App& app, ApplyUpdate::Args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    // Should the shell not take the request, the program still ends with status 0 (its
    // state files are only ever replaced whole, so nothing is left half-written).
    const auto install = updater::built_in_install_environment([] {
      if (!request_app_exit()) std::exit(0);
    });
    auto result = co_await updater::apply_update(app.states(), env, install);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return JsonValue::parse(records::to_json_text(*result));
  });
}

}  // namespace ruded::app
