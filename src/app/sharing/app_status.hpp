// app_status: the page's one-call view of the application (contract::AppStatus, ten keys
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

#include "app/sharing/sharing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

// The build's wallet networks as the pages receive them: the active network's nine fields
// (with `environment`), then the two legacy networks; numbers as decimal texts.
[[nodiscard]] contract::PaymentConfig build_payment_config();

// Fails only with the file system's text (an error other than the file's absence).
[[nodiscard]] async::awaitable<std::expected<contract::AppStatus, std::string>> app_status(
    AuthorNetworkState& author_network, std::filesystem::path data_directory);

}  // namespace ruded::app
