// The body of author_wallet_history: the payment wallet secret taken out of the author
// vault under the publisher lock (a missing wallet created only while sharing is stopped),
// then the history read with no lock held, the secret wiped whatever the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/commands/command_bodies.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::app {

// The author vault's payment wallet: (data directory, device passphrase, whether the Author
// Onion Service runs, which forbids creating a missing wallet), or the text the page is shown.
using AuthorWalletUnlock =
    std::function<boost::asio::awaitable<std::expected<wallet::PaymentWalletSecret, std::string>>(
        std::filesystem::path, std::string_view, bool)>;

// With unlock_author_wallet; tests give a stand-in.
void register_author_wallet_history(commands::CommandBodies& bodies);
void register_author_wallet_history(commands::CommandBodies& bodies, AuthorWalletUnlock unlock);

}  // namespace ruded::app
