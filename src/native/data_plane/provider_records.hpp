// The provider record store's rules: who serves which content root (provider records, each
// time-limited with a per-endpoint sequence) and who was last verified holding it (holder
// observations). Caps: 64 entries per content root and 4,096 in all, for each of the two
// maps; when full, the least record by (sequence, issue time, endpoint ID) or the least
// observation by (time, [root,] endpoint ID) gives way. Times are Unix seconds supplied by
// the caller; sums with now saturate.
//
// A failing operation leaves the store as it was. No operation locks or suspends: the running
// data plane keeps the store behind its own asynchronous mutex and calls these under it.
#pragma once

#include <cstdint>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/data_plane.hpp"

namespace ruded::data_plane {

using records::ProviderRecord;
using records::ProviderRecordStore;

inline constexpr std::size_t kMaxEntriesPerRoot = 64;
inline constexpr std::size_t kMaxEntries = 4'096;
inline constexpr std::uint64_t kMaxRecordLifetimeSeconds = 86'400;
inline constexpr std::uint64_t kClockAllowanceSeconds = 300;
inline constexpr std::uint64_t kHolderEvidenceWindowSeconds = 86'400;
inline constexpr std::uint64_t kWellSeededHolders = 5;

struct SeedingEntry {
  Bytes32 content_root{};
  std::uint64_t verified_holders = 0;
  bool well_seeded = false;
  friend bool operator==(const SeedingEntry&, const SeedingEntry&) = default;
};

[[nodiscard]] Result<ProviderRecord> new_provider_record(const Bytes32& content_root, const Bytes32& endpoint_id,
                                                         std::uint64_t sequence, std::uint64_t issued_at,
                                                         std::uint64_t lifetime_seconds);
[[nodiscard]] Result<void> validate_provider_record(const ProviderRecord& record);
// True when stored, false when the identical record was there already.
[[nodiscard]] Result<bool> upsert_provider_record(ProviderRecordStore& store, const ProviderRecord& record,
                                                  std::uint64_t now);
// This endpoint's next record for a root (sequence one above the stored one, else 1).
[[nodiscard]] Result<ProviderRecord> issue_local_provider_record(ProviderRecordStore& store,
                                                                 const Bytes32& content_root,
                                                                 const Bytes32& endpoint_id, std::uint64_t now,
                                                                 std::uint64_t lifetime_seconds);
// True when a new (root, endpoint) observation was added; false when one was refreshed or
// the newcomer lost against the eviction candidate.
[[nodiscard]] Result<bool> record_verified_holder(ProviderRecordStore& store, const Bytes32& content_root,
                                                  const Bytes32& endpoint_id, std::uint64_t observed_at,
                                                  std::uint64_t now);
[[nodiscard]] std::uint64_t verified_holder_count(const ProviderRecordStore& store, const Bytes32& content_root,
                                                  std::uint64_t now);
[[nodiscard]] std::vector<SeedingEntry> seeding_summary(const ProviderRecordStore& store, std::uint64_t now);
void prune_provider_store(ProviderRecordStore& store, std::uint64_t now);
[[nodiscard]] Result<void> remove_provider_record(ProviderRecordStore& store, const Bytes32& content_root,
                                                  const Bytes32& endpoint_id);
[[nodiscard]] Result<void> remove_verified_holder(ProviderRecordStore& store, const Bytes32& content_root,
                                                  const Bytes32& endpoint_id);
[[nodiscard]] Result<void> remove_endpoint_records(ProviderRecordStore& store, const Bytes32& endpoint_id);
[[nodiscard]] Result<void> remove_endpoint_holders(ProviderRecordStore& store, const Bytes32& endpoint_id);
[[nodiscard]] Result<void> validate_provider_store(const ProviderRecordStore& store);

}  // namespace ruded::data_plane
