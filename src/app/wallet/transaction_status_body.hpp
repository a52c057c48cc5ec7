// Registers the body of wallet_transaction_status: the five arguments as the page sent them,
// the status record or the page's error text.
#pragma once

#include "app/commands/command_bodies.hpp"

namespace ruded::app {

void register_wallet_transaction_status(commands::CommandBodies& bodies);

}  // namespace ruded::app
