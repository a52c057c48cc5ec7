// Registers the bodies of the wallet's six commands (wallet_contract.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/commands/command_bodies.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::app {

void register_wallet_commands(commands::CommandBodies& bodies);

// The author vault's payment wallet: (data directory, device passphrase, whether the Author
// Onion Service runs, which forbids creating a missing wallet), or the text the page is shown.
using AuthorWalletUnlock =
    std::function<boost::asio::awaitable<std::expected<wallet::PaymentWalletSecret, std::string>>(
        std::filesystem::path, std::string_view, bool)>;

// author_wallet_history alone, with another unlock than unlock_author_wallet: tests give a
// stand-in. Its secret is taken out of the vault under the publisher lock, the history then
// read with no lock held, the secret wiped whatever the outcome.
void register_author_wallet_history(commands::CommandBodies& bodies, AuthorWalletUnlock unlock);

}  // namespace ruded::app
