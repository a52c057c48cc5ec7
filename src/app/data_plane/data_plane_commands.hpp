// The bodies of start_data_plane, stop_data_plane and data_plane_status
// (data_plane_contract.hpp), registered here. The start's run uses our Mainline DHT client
// with the program's settings, binds both families on system ports, and leaves its restore
// task in the App's background tasks.
#pragma once

#include "app/commands/command_bodies.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

class App;

void register_data_plane_commands(commands::CommandBodies& bodies);

// Stops a running data plane as the stop command does (its evidence saved), for the end of
// the program; a problem is written to standard error.
[[nodiscard]] async::awaitable<void> stop_data_plane_at_exit(App& app);

}  // namespace ruded::app
