// require_author_service_stopped: the guard of every command that changes publisher state.
// It takes AuthorNetworkState's operation_lock, then looks at service_session under its own
// lock and releases that at once. While the Author Onion Service runs it releases the
// operation lock too and refuses with "Stop the Author Onion Service before changing
// publisher state."; otherwise the caller keeps the returned operation lock until its change
// is done, so changes of publisher state run one at a time and the service can be neither
// started nor stopped meanwhile.
#pragma once

#include <expected>
#include <string>

#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

// `author_network` must outlive the returned guard.
[[nodiscard]] async::awaitable<std::expected<async::AsyncMutex::Guard, std::string>> require_author_service_stopped(
    AuthorNetworkState& author_network);

}  // namespace ruded::app
