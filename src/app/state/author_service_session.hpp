// The running publisher sharing (AuthorServiceSession, also called ActiveSharing) and its
// sharing status.
//
// AuthorNetworkState's service_session holds one session while sharing runs and none after
// a stop. The session owns its share of every handle: the router slot (the onion service
// serves the outer router, which forwards to whatever inner router the slot holds, so a
// publication can replace the inner router while the service keeps running), the status and
// the task set of the sharing's background tasks. The tasks hold shares of the status and of
// the slot, so both live until the last holder lets go.
//
// SharingStatus is the AuthorServiceStatus behind one blocking mutex (the sharing status
// lock). It is held only to copy the record or to write a few fields, never across a wait,
// a network operation or another lock (the request error slot's mutex, taken inside it by
// the onion service's status writer, is the one exception). A std::mutex is never poisoned:
// a holder that throws releases it on unwinding, and every writer finishes its fields before
// anything can throw, so readers never see half of one writer's update. Any thread may use it.
//
// Lock order: operation_lock, then service_session, then the router slot's write lock, then
// the sharing status lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/publishing/publishing_contract.hpp"
#include "app/sharing/sharing_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/author_service/author_router.hpp"

namespace ruded::app {

class EventSink;
class App;

inline constexpr std::string_view kAuthorSharingStatusEvent = "author-sharing-status";
inline constexpr std::string_view kConnectingToTor = "Connecting to Tor";

class SharingStatus {
 public:
  explicit SharingStatus(contract::AuthorServiceStatus status) : status_(std::move(status)) {}
  SharingStatus(const SharingStatus&) = delete;
  SharingStatus& operator=(const SharingStatus&) = delete;

  // A copy of every field, taken under the lock.
  [[nodiscard]] contract::AuthorServiceStatus snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Runs `write(status)` under the lock: one writer's fields change together. `write` must
  // not wait, block or take another lock.
  template <class Write>
  void update(Write&& write) {
    std::lock_guard lock(mutex_);
    std::forward<Write>(write)(status_);
  }

 private:
  mutable std::mutex mutex_;
  contract::AuthorServiceStatus status_;
};

using SharingStatusPtr = std::shared_ptr<SharingStatus>;

struct AuthorServiceSession {
  std::string onion_host;                    // the summary's onionAddress; app_status's authorOnion
  contract::ServicePaymentInput payment;     // the settings the sharing was started with
  std::string display_name;                  // as given at the start, unchanged
  author_service::AuthorRouterSlot router_slot;
  SharingStatusPtr status;
  std::shared_ptr<async::TaskSet> tasks;  // the sharing's background tasks
  // The Unix socket tor delivers readers' onion streams to; the router slot's stop hook and
  // stop_author_service stop it.
  std::shared_ptr<author_service::AuthorHttpServer> server;
};
using ActiveSharing = AuthorServiceSession;

// The discovery rule: a DiscoveryInput whose indexUrl is not blank after trimming Unicode
// white space is kept exactly as received; a blank one, or none, is none.
[[nodiscard]] std::optional<contract::DiscoveryInput> effective_discovery_input(
    const std::optional<contract::DiscoveryInput>& discovery);
// "disabled" without discovery input, "updating" with one.
[[nodiscard]] contract::DiscoveryState discovery_state_for(
    const std::optional<contract::DiscoveryInput>& discovery_input);

// The status of a sharing that starts now: "connecting", "Connecting to Tor", counters 0,
// revision 1, no errors, discovery by the rule.
[[nodiscard]] contract::AuthorServiceStatus new_sharing_status(
    std::uint64_t started_at, contract::PublisherSharingSummary summary, std::string display_name,
    contract::ServicePaymentInput payment, const std::optional<contract::DiscoveryInput>& discovery);

[[nodiscard]] contract::AuthorServiceStatus sharing_status_snapshot(const SharingStatus& status);

// Under the status lock: service, displayName, payment, revision + 1, discoveryInput by the
// rule (no argument keeps the current one), discovery by the result, discoveryError null.
void update_sharing_settings(SharingStatus& status, contract::PublisherSharingSummary summary, std::string display_name,
                             contract::ServicePaymentInput payment,
                             const std::optional<contract::DiscoveryInput>& discovery);

// The status event task: emits "author-sharing-status" with a snapshot's JSON at once and then
// every `interval` (3 s), ignoring failed deliveries, until it is cancelled (it then throws
// system_error(operation_aborted)). `events` and `status` must outlive it; the App overload
// uses App::events().
[[nodiscard]] async::awaitable<void> emit_author_sharing_status(EventSink& events, SharingStatusPtr status,
                                                                std::chrono::milliseconds interval);
[[nodiscard]] async::awaitable<void> emit_author_sharing_status(App& app, SharingStatusPtr status);

// The JSON null that stop_author_service sends once after a stop.
[[nodiscard]] std::string stopped_sharing_status_json();

}  // namespace ruded::app
