// Registers the body of the vaults' command (vaults_contract.hpp): create_publisher, with
// the device secret. Set at start-up.
#pragma once

#include "app/commands/command_bodies.hpp"
#include "app/vaults/vaults_contract.hpp"

namespace ruded::app {

void register_vault_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
