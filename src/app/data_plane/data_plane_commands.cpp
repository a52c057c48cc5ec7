/*
 * Connects the start, stop and status commands to the data plane routines and turns the records
 * they answer with into JSON for the pages. Each body takes the states it needs from the App,
 * awaits one routine and converts its result; only the start can answer with a failure of its
 * routine. The start also gets its services built here, among them the callback that leaves the
 * restore task running in the background.
 */
#include "app/data_plane/data_plane_commands.hpp"

#include "app/data_plane/announcement_tasks.hpp"
#include "app/data_plane/data_plane_restore.hpp"
#include "app/data_plane/data_plane_shutdown.hpp"
#include "app/data_plane/data_plane_status.hpp"
#include "app/data_plane/diagnostic_line.hpp"
#include "app/data_plane/mainline_dht_factory.hpp"
#include "app/data_plane/start_data_plane.hpp"
#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"

// The contract header declares these codecs extern, so a record added there needs its definition
// here as well.
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::SeedingStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::DataPlaneStatus);

namespace ruded::app {

namespace {

DataPlaneStartServices program_start_services(App& app) {
  DataPlaneStartServices services;
  services.endpoint.dht = std::make_shared<DhtClientFactory>(app.executor(), program_dht_options());
  services.endpoint.holder_task = std::make_shared<MainlineHolderTask>();
  // Spawning returns at once, so the start does not wait for the restore. The callback holds the
  // App by reference and must not be called once the App is gone.
  services.spawn_restore = [&app](DataPlaneRestoreJob job) {
    app.background_tasks().spawn(restore_data_plane(std::move(job)));
  };
  return services;
}

}  // namespace

void register_data_plane_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<StartDataPlane>([](App& app, StartDataPlane::Args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    DataPlaneStartInputs inputs{app.data_directory(),     *states.data_plane,   *states.reader_network,
                                *states.content_storage, *states.device_vault, app.key_store()};
    auto status = co_await start_data_plane(std::move(inputs), program_start_services(app));
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The record writer yields text while a command answers with a JsonValue, so the text is
    // parsed back.
    co_return JsonValue::parse(records::to_json_text(*status));
  });
  bodies.set<StopDataPlane>([](App& app, StopDataPlane::Args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    auto stopped = co_await stop_data_plane(*states.data_plane, *states.reader_network);
    co_return JsonValue::parse(records::to_json_text(stopped));
  });
  bodies.set<commands::DataPlaneStatus>([](App& app, commands::DataPlaneStatus::Args) -> awaitable<CommandResult> {
    auto status = co_await data_plane_provider_snapshot(*app.states().data_plane);
    co_return JsonValue::parse(records::to_json_text(status));
  });
}

async::awaitable<void> stop_data_plane_at_exit(App& app) {
  const auto& states = app.states();
  auto stopped = co_await stop_data_plane(*states.data_plane, *states.reader_network);
  // Only the warning is used: a stop without one, even with `stopped` false, leaves no trace.
  if (stopped.warning) write_diagnostic_line(*stopped.warning);
}

}  // namespace ruded::app
