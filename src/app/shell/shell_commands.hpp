// The bodies this layer carries itself: the native file reads, the contract record and the
// backup size limit; the other commands are set by their features.
#pragma once

#include <cstdint>

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

// The largest Publisher Namespace backup, in bytes, that the import accepts.
inline constexpr std::uint64_t kPublisherBackupLimitBytes = 0x85010000;  // 2,231,435,264

void register_shell_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
