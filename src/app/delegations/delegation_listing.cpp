/*
 * Lists the delegations stored in the data directory, each with its revocation status at the
 * current time. The coroutine reads both directories and the clock on the blocking pool, then
 * passes them to a function that does no file work and can be given a chosen time. Neither the
 * vault nor the publisher-state lock is involved.
 */
#include "app/delegations/delegation_listing.hpp"

#include <algorithm>
#include <utility>

#include "native/clock/unix_clock.hpp"
#include "native/files/blocking_io.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"

namespace ruded::app {

std::expected<std::vector<contract::DelegationSummary>, std::string> summarize_delegations(
    std::span<const identity::SignedDelegation> delegations, std::span<const identity::SignedRevocation> revocations,
    std::uint64_t now) {
  std::vector<contract::DelegationSummary> rows;
  rows.reserve(delegations.size());
  for (const identity::SignedDelegation& delegation : delegations) {
    // One delegation that cannot be hashed fails the whole listing; the search in
    // revoke_delegation passes over such an object instead.
    auto hash = records::object_hash(delegation);
    if (!hash) return std::unexpected(hash.error().display());
    const bool revoked = std::ranges::any_of(revocations, [&](const identity::SignedRevocation& revocation) {
      // A revocation applies from its effective second on: with effective_at = 1,000 the row is
      // not revoked at 999 and is revoked at 1,000.
      return revocation.payload.target_hash == *hash && revocation.payload.effective_at <= now;
    });
    auto row = build_delegation_summary(delegation, revoked);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

async::awaitable<std::expected<std::vector<contract::DelegationSummary>, std::string>> list_delegations(
    std::filesystem::path data_dir) {
  using Rows = std::expected<std::vector<contract::DelegationSummary>, std::string>;
  co_return co_await files::run_blocking_io([&]() -> Rows {
    auto delegations = manifests::read_signed_object_dir<records::Delegation>(data_dir, manifests::kDelegationDir);
    if (!delegations) return std::unexpected(std::move(delegations.error()));
    auto revocations = manifests::read_signed_object_dir<records::Revocation>(data_dir, manifests::kRevocationDir);
    if (!revocations) return std::unexpected(std::move(revocations.error()));
    // The clock is read once, after both directories, so all rows are judged against the same
    // moment.
    auto now = clock::current_unix_seconds();
    if (!now) return std::unexpected(std::move(now.error()));
    return summarize_delegations(*delegations, *revocations, *now);
  });
}

}  // namespace ruded::app
