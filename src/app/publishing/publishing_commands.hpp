// Registers the bodies of the publishing commands that exist so far: the chapter drafts, the
// source page import and the staged chapter pages.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_publishing_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
