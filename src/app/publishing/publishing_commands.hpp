// Registers the bodies of the publishing commands: the chapter drafts, the source page
// import, the staged chapter pages, publication, the listings, the story update, the chapter
// preview and the gifts.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_publishing_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
