// Registers the bodies of the sharing's five commands (sharing_contract.hpp): app_status,
// start_author_service, stop_author_service, announce_discovery and generate_publisher_qr.
// Every sharing the start begins runs the discovery task of discovery_task.hpp.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_sharing_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
