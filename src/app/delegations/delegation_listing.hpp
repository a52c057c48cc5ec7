// list_delegations: one row per delegation stored in "delegations" of the data directory, in
// ascending order of object hash, each marked revoked when a revocation stored in
// "revocations" targets it and has taken effect (effective_at <= now). The stored objects are
// accepted on canonical form and hash naming alone: the listing shows what the device holds,
// of whichever publisher, without judging it.
//
// Failures: the directory reader's texts (the operating system's, the canonical decoder's, or
// "Invalid object hash in <directory>/<file name>."), the clock's, or an encoder's; any
// failure ends the whole listing.
//
// A coroutine on the Runtime; the reads run on the blocking pool. No lock: files are only
// ever replaced whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "native/async/awaitable.hpp"
#include "app/delegations/capability_names.hpp"

namespace ruded::app {

// The rows for delegations and revocations already read, at `now`.
[[nodiscard]] std::expected<std::vector<contract::DelegationSummary>, std::string> summarize_delegations(
    std::span<const identity::SignedDelegation> delegations, std::span<const identity::SignedRevocation> revocations,
    std::uint64_t now);

[[nodiscard]] async::awaitable<std::expected<std::vector<contract::DelegationSummary>, std::string>>
list_delegations(std::filesystem::path data_dir);

}  // namespace ruded::app
