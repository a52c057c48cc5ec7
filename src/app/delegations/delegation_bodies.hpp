// Registers the bodies of the delegation commands: create_delegation, list_delegations and
// revoke_delegation.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_delegation_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
