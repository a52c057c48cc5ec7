// Registers the bodies of the publisher backup commands (backup_contract.hpp): the export,
// its save, chunked read and discard, and the import's begin, chunks, restore and discard.
#pragma once

#include "app/backup/backup_contract.hpp"
#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_backup_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
