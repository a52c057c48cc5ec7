// app_status: the page's one-call view of the application (records::ipc::AppStatus, ten keys
// in order, compact JSON). It only reads: whether "author.vault" exists in the data
// directory, the data directory, the running sharing's onion host, last error and request
// counters, the whole sharing status and the build's payment configuration.
//
// service_session is taken twice, each time alone and only to copy (the status's own lock
// inside it): once for the onion host, the error and the counters, once for the whole status.
// A sharing that starts or stops in between can make `authorOnion` and `sharing` disagree.
// The file test runs on the blocking pool, with no lock held. A coroutine on the Runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/commands/command_bodies.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/records/ipc/service_status.hpp"

namespace ruded::app {

// The build's wallet networks as the pages receive them: the active network's nine fields
// (with `environment`), then the two legacy networks; numbers as decimal texts.
[[nodiscard]] records::ipc::PaymentConfig build_payment_config();

// Fails only with the file system's text (an error other than the file's absence).
[[nodiscard]] async::awaitable<std::expected<records::ipc::AppStatus, std::string>> app_status(
    AuthorNetworkState& author_network, std::filesystem::path data_directory);

// Registers the body of app_status.
void register_sharing_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
