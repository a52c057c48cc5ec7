// Publisher sharing: start_author_service and stop_author_service.
//
// A start prepares the author service, puts its router behind a new router slot, opens the
// author service's Unix socket (the only way in: tor delivers readers' onion streams to it),
// opens the author vault for the onion identity, creates the sharing status and starts the
// sharing's four background tasks in this order: the onion service task (a tor child of its
// own that publishes the service and opens the socket's stream gate), the reachability
// self-check (a second tor child that fetches the catalogue as a reader would), the discovery
// task, and the status event task. Then it records the session in service_session.
//
// A start while sharing runs compares the display name (trimmed) and the payment settings
// (same_payment_settings): different ones are refused and nothing changes; equal ones
// without discovery settings return the running summary; with discovery settings the
// service is prepared again under the slot's write lock, the inner router replaced and the
// settings revision raised, while the onion service, its address and the tasks keep running.
//
// A stop takes the session out, cancels its tasks and waits for them (the tor children are
// ended and reaped on the way), stops the socket, and sends "author-sharing-status" with
// null, also when nothing ran. Nothing here writes a file (the preparation writes its own).
//
// Both hold operation_lock for their whole run, then service_session (the start through the
// preparation, which may take seconds; the stop only to move the session out). Coroutines
// on the Runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/publishing/publishing_contract.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "app/sharing/sharing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/author_service_session.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/exchange/onion_reachability.hpp"
#include "native/network/onion_launch.hpp"

namespace ruded::app {

class EventSink;

// A new sharing on a system without Debian's tor, which every sharing runs.
inline constexpr std::string_view kTorNotInstalled =
    "Sharing cannot start because tor is not installed. Install the tor package (sudo apt install tor) and try again.";
inline constexpr std::string_view kStopSharingBeforeChangingSettings =
    "Stop publisher sharing before changing payment or publisher settings.";
inline constexpr std::string_view kPublisherIdLabel = "publisher ID";

// What the discovery task of a running sharing is handed; it runs until cancelled.
struct DiscoveryTaskInputs {
  std::filesystem::path data_directory;
  std::shared_ptr<const crypto::SecureString> passphrase;
  author_service::AuthorRouterSlot router_slot;
  SharingStatusPtr status;
};
// Makes the discovery task of a new sharing; empty: sharing runs without one.
using DiscoveryTaskFactory = std::function<async::awaitable<void>(DiscoveryTaskInputs)>;

// Everything a start uses besides the command's arguments.
struct SharingEnvironment {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_directory;
  EventSink* events = nullptr;  // required by the status event task and the stop
  // Where the private directories of the socket and the tor children go; none: the
  // environment's $XDG_RUNTIME_DIR, else a directory under /tmp.
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path tor_program;  // empty: Debian's tor
  std::string extra_torrc;            // test builds only (test_torrc_lines)
  DiscoveryTaskFactory discovery;
  // Timings, shortened by tests.
  network::OnionLaunchTimings launch_timings;
  std::chrono::steady_clock::duration bootstrap_timeout = std::chrono::seconds(180);
  std::chrono::steady_clock::duration reachability_recheck = std::chrono::seconds(30);
  std::chrono::milliseconds status_interval{3000};
};

// The payment settings rule of a second start: the texts and accessProducts compared as they
// stand; comicOffers compared after dropping entries without access products and sorting the
// rest by comicId (stable, bytewise).
[[nodiscard]] bool same_payment_settings(const contract::ServicePaymentInput& a,
                                         const contract::ServicePaymentInput& b);

[[nodiscard]] async::awaitable<std::expected<contract::PublisherSharingSummary, std::string>> start_author_service(
    AuthorNetworkState& author_network, SharingEnvironment environment, crypto::SecureString passphrase,
    std::string display_name, contract::ServicePaymentInput payment, std::optional<contract::DiscoveryInput> discovery);

// True when a sharing ran and has ended.
[[nodiscard]] async::awaitable<bool> stop_author_service(AuthorNetworkState& author_network, EventSink& events);
// At exit, before the runtime goes: ends a running sharing as a stop does (its tor children
// ended and reaped, its socket removed), without the event, as no window is left to tell.
[[nodiscard]] async::awaitable<void> end_sharing_at_exit(AuthorNetworkState& author_network);

// Test builds only: the torrc lines of the file that $RUDED_TEST_TORRC names, which make the
// tor children clients of a private test network; empty when it is unset. Other builds
// always answer empty. Fails with a sentence naming the file when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> test_torrc_lines();
// Test builds only: the bootstrap deadline of the tor children, in seconds from 1 to 180, that
// $RUDED_TEST_TOR_BOOTSTRAP_SECONDS gives in place of the 180 s one; none when it is unset.
// Other builds always answer none.
[[nodiscard]] std::expected<std::optional<std::chrono::seconds>, std::string> test_tor_bootstrap_timeout();

}  // namespace ruded::app
