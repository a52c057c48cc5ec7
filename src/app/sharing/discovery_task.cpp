/*
 * Keeps the index informed for as long as sharing runs: a loop takes a snapshot of the settings,
 * asks whether a pass is due, makes the pass and feeds its result into the local schedule and the
 * shared status. The schedule lives in the loop's own frame and needs no lock, while the status
 * can be changed by others during a pass, so the result is matched by revision. A pass does its
 * vault work under the router slot's read lock and its network work after releasing it.
 */
#include "app/sharing/discovery_task.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "app/errors/error_texts.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/discovery_announcements.hpp"
#include "native/files/blocking_io.hpp"
#include "native/network/url.hpp"
#include "native/text/unicode.hpp"
#include "native/vault/vault.hpp"

namespace ruded::app {

using contract::AuthorServiceStatus;
using contract::DiscoveryState;
using Outcome = std::expected<void, std::string>;

bool discovery_pass_due(const DiscoverySchedule& schedule, std::uint64_t revision,
                        const std::expected<std::uint64_t, std::string>& now) {
  // An unreadable clock leaves the revision test to decide alone. A failed pass does not move
  // last_revision, so changed settings stay due until a pass for them succeeds.
  return (now && *now >= schedule.next_due) || revision != schedule.last_revision;
}

void record_discovery_result(SharingStatus& status, DiscoverySchedule& schedule, std::uint64_t revision,
                             const Outcome& result, const std::expected<std::uint64_t, std::string>& now) {
  if (result) {
    schedule.last_revision = revision;
    // Without a clock next_due becomes 1296000, long past for any real clock, so the next readable
    // time makes a pass due again.
    const std::uint64_t from = now ? *now : 0;
    // Saturates instead of wrapping: a wrapped sum would be a small number and make every check
    // due.
    schedule.next_due = from > std::numeric_limits<std::uint64_t>::max() - kDiscoveryRefreshSeconds
                            ? std::numeric_limits<std::uint64_t>::max()
                            : from + kDiscoveryRefreshSeconds;
    schedule.delay = kDiscoveryCheckSeconds;
  } else {
    // Doubles from the 5 s start, and only a success resets it; new settings after a failure
    // inherit the longer delay.
    schedule.delay = std::min(schedule.delay * 2, kDiscoveryRetryCapSeconds);
  }
  std::optional<std::string> error;
  if (!result) error = result.error();
  status.update([&](AuthorServiceStatus& current) {
    // Settings changed during the pass keep their own state. With a pass for revision 3 and a
    // status now at 4, nothing is written here, last_revision becomes 3, and the next check finds
    // 4 due.
    if (current.revision != revision) return;
    current.discovery = result ? DiscoveryState::Listed : DiscoveryState::Failed;
    current.discovery_error = std::move(error);
  });
}

async::awaitable<Outcome> run_discovery_pass(const std::filesystem::path& data_directory,
                                             const crypto::SecureString& passphrase,
                                             async::AsyncRwLock::ReadGuard& reading,
                                             const contract::DiscoveryInput& input, const DiscoveryOptions& options) {
  std::vector<author::SignedAnnouncement> announcements;
  {
    auto now = author::pacing_now(options.pacing);
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (!vault::check_passphrase(passphrase.view())) co_return std::unexpected(std::string(kPassphraseTooShort));
    auto vault = co_await open_author_vault(data_directory, passphrase.view());
    if (!vault) co_return std::unexpected(std::move(vault.error()));
    // Captures the vault, the input and the time by reference, so this frame has to outlive the
    // blocking call.
    auto build = [&] { return author::build_discovery_announcements(data_directory, *vault, input.tags, *now); };
    auto built = co_await files::run_blocking_io(std::move(build));
    if (!built) co_return std::unexpected(std::move(built.error()));
    announcements = std::move(*built);
  }
  reading.unlock();

  auto url = network::parse_url(text::trim_white_space(input.index_url));
  if (!url) co_return std::unexpected(std::string(network::url_error_text(url.error())));
  auto client = author::validate_discovery_index_url(std::move(*url), options.client);
  if (!client) co_return std::unexpected(client.error().display());
  co_return co_await author::send_discovery_announcements(*client, announcements, options.pacing);
}

async::awaitable<void> run_discovery_announcement(std::filesystem::path data_directory,
                                                  std::shared_ptr<const crypto::SecureString> passphrase,
                                                  author_service::AuthorRouterSlot router_slot, SharingStatusPtr status,
                                                  DiscoveryOptions options) {
  DiscoverySchedule schedule;
  for (;;) {
    // Taken before the snapshot: a refresh holds the write lock until router and settings are both
    // updated, so the pass cannot pair old settings with a newly prepared vault.
    auto reading = co_await router_slot.read();
    const AuthorServiceStatus snapshot = sharing_status_snapshot(*status);
    if (!snapshot.discovery_input) {
      reading.unlock();
      co_await author::pace(options.pacing, std::chrono::seconds(kDiscoveryCheckSeconds));
      continue;
    }
    if (!discovery_pass_due(schedule, snapshot.revision, author::pacing_now(options.pacing))) {
      reading.unlock();
      co_await author::pace(options.pacing, std::chrono::seconds(schedule.delay));
      continue;
    }
    const Outcome result =
        co_await run_discovery_pass(data_directory, *passphrase, reading, *snapshot.discovery_input, options);
    // Releases the lock for a pass that failed before its own unlock.
    reading.unlock();
    record_discovery_result(*status, schedule, snapshot.revision, result, author::pacing_now(options.pacing));
    co_await author::pace(options.pacing, std::chrono::seconds(schedule.delay));
  }
}

}  // namespace ruded::app
