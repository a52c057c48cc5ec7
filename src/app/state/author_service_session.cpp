/*
 * Builds the status record of a sharing, rewrites its settings while it runs, and sends copies of
 * it to the window as JSON. New discovery input passes a blank check first, and the discovery
 * state is then derived from the stored result, so the two fields agree. The writer and the
 * periodic sender meet at the SharingStatus lock, which the sender holds just long enough to copy
 * the record.
 */
#include "app/state/author_service_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

using contract::AuthorServiceStatus;
using contract::DiscoveryInput;
using contract::DiscoveryState;

// Trimming serves the test alone: an index URL of three spaces gives nullopt, while " abc " comes
// back with its spaces.
std::optional<DiscoveryInput> effective_discovery_input(const std::optional<DiscoveryInput>& discovery) {
  if (!discovery || text::trim_white_space(discovery->index_url).empty()) return std::nullopt;
  return discovery;
}

// Looks only at presence, so callers pass input already filtered by effective_discovery_input; a
// raw blank one would count as Updating.
DiscoveryState discovery_state_for(const std::optional<DiscoveryInput>& discovery_input) {
  return discovery_input ? DiscoveryState::Updating : DiscoveryState::Disabled;
}

AuthorServiceStatus new_sharing_status(std::uint64_t started_at, contract::PublisherSharingSummary summary,
                                       std::string display_name, contract::ServicePaymentInput payment,
                                       const std::optional<DiscoveryInput>& discovery) {
  AuthorServiceStatus status;
  status.state = contract::SharingState::Connecting;
  status.started_at = started_at;
  status.transport = std::string(kConnectingToTor);
  status.discovery_input = effective_discovery_input(discovery);
  status.discovery = discovery_state_for(status.discovery_input);
  status.service = std::move(summary);
  status.display_name = std::move(display_name);
  status.payment = std::move(payment);
  status.revision = 1;
  return status;
}

AuthorServiceStatus sharing_status_snapshot(const SharingStatus& status) { return status.snapshot(); }

void update_sharing_settings(SharingStatus& status, contract::PublisherSharingSummary summary, std::string display_name,
                             contract::ServicePaymentInput payment, const std::optional<DiscoveryInput>& discovery) {
  // Everything that can allocate is built before the lock, so the writes under it cannot fail.
  std::optional<std::optional<DiscoveryInput>> replacement;
  // The outer optional says whether to replace, the inner one holds the new value: no argument
  // leaves the current input alone, a blank one clears it.
  if (discovery) replacement.emplace(effective_discovery_input(discovery));
  status.update([&](AuthorServiceStatus& current) {
    current.service = std::move(summary);
    current.display_name = std::move(display_name);
    current.payment = std::move(payment);
    current.revision += 1;
    if (replacement) current.discovery_input = std::move(*replacement);
    // Must follow the replacement above, since it reads the input that is now current.
    current.discovery = discovery_state_for(current.discovery_input);
    current.discovery_error.reset();
  });
}

async::awaitable<void> emit_author_sharing_status(EventSink& events, SharingStatusPtr status,
                                                  std::chrono::milliseconds interval) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    // The snapshot is a copy, so the status lock is already free during serialisation and
    // delivery.
    auto body = records::to_json_text(sharing_status_snapshot(*status));
    // A window that cannot take the event misses one; the next goes out in `interval`.
    (void)events.emit(kAuthorSharingStatusEvent, std::move(body));
    // The wait is counted from after the emit, so a slow delivery delays the next one instead of
    // bunching them.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

async::awaitable<void> emit_author_sharing_status(App& app, SharingStatusPtr status) {
  return emit_author_sharing_status(app.events(), std::move(status), std::chrono::seconds(3));
}

std::string stopped_sharing_status_json() { return records::to_json_text(std::optional<AuthorServiceStatus>{}); }

}  // namespace ruded::app
