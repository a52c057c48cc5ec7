// The discovery task of a running sharing: while the sharing status carries discovery
// settings, it announces every published chapter to the index once at the start, again when
// the settings revision changes and again every 15 days, and writes the outcome into the
// status (`discovery` "listed" or "failed", `discoveryError`). After a failed pass it waits
// 10, 20, 40, then 60 s before the next; otherwise it looks again every 5 s.
//
// The start of sharing spawns it into the session's task set; cancelling the set (any wait:
// a sleep, the router slot's lock, an HTTP request) drops the pass in progress, writes
// nothing more and ends it.
//
//   session->tasks->spawn(run_discovery_announcement(data_directory, passphrase, router_slot, status));
//
// Locks: the router slot's read lock from each check until the announcements are built
// (never while talking to the index or sleeping), so a router replacement waits for the
// reading and signing; the sharing status lock once for the snapshot and once for the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/publishing/publishing_contract.hpp"
#include "app/state/author_service_session.hpp"
#include "native/async/awaitable.hpp"
#include "native/author/discovery_client.hpp"
#include "native/author_service/author_router.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::uint64_t kDiscoveryRefreshSeconds = 1'296'000;  // 15 days
inline constexpr std::uint64_t kDiscoveryCheckSeconds = 5;
inline constexpr std::uint64_t kDiscoveryRetryCapSeconds = 60;

// What tests change; the defaults are the real clock, timers and trust store.
struct DiscoveryOptions {
  author::DiscoveryPacing pacing;         // the clock, and every sleep of the task and of delivery
  author::DiscoveryClientOptions client;  // tests only: the index's test CA
};

// The task's own schedule. Unix seconds and seconds.
struct DiscoverySchedule {
  std::uint64_t last_revision = 0;  // revision of the last successful pass
  std::uint64_t next_due = 0;       // a pass is due from here on
  std::uint64_t delay = kDiscoveryCheckSeconds;
};

// Due when the clock could be read and has reached next_due, or when the revision moved.
[[nodiscard]] bool discovery_pass_due(const DiscoverySchedule& schedule, std::uint64_t revision,
                                      const std::expected<std::uint64_t, std::string>& now);

// Records a pass made for `revision`: the schedule always (success: last revision, next due
// 15 days after `now` or 15 days after the epoch without a clock, delay 5; failure: delay
// doubled up to 60), the status only while its revision is still `revision`.
void record_discovery_result(SharingStatus& status, DiscoverySchedule& schedule, std::uint64_t revision,
                             const std::expected<void, std::string>& result,
                             const std::expected<std::uint64_t, std::string>& now);

// One pass with the settings of a snapshot. `reading` is the router slot's read lock, held
// on entry; the pass releases it once the announcements are built or the pass failed
// before that. Failures are the texts of the vault, the build, the URL parser, the index
// rule and the delivery.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> run_discovery_pass(
    const std::filesystem::path& data_directory, const crypto::SecureString& passphrase,
    async::AsyncRwLock::ReadGuard& reading, const contract::DiscoveryInput& input, const DiscoveryOptions& options);

// The task; it ends only by cancellation (system_error(operation_aborted)).
[[nodiscard]] async::awaitable<void> run_discovery_announcement(std::filesystem::path data_directory,
                                                                std::shared_ptr<const crypto::SecureString> passphrase,
                                                                author_service::AuthorRouterSlot router_slot,
                                                                SharingStatusPtr status, DiscoveryOptions options = {});

}  // namespace ruded::app
