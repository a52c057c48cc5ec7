// The vault's entries in the command table that create or open the publisher identity:
// create_publisher (with the device secret). Set at start-up.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_vault_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
