// Registers the bodies of the updater commands: check_for_update, download_update,
// skip_update and apply_update.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_updater_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
