/*
 * Maintains two maps, each keyed by content root and then endpoint: provider records ordered by a
 * sequence number, and the times at which holders were last verified. A local record gets its
 * sequence from the stored one, is built and validated, and then goes through the same upsert as
 * any other record, which makes room before inserting. Holder observations have their own path,
 * where a newcomer must outrank the entry it would displace. Counting and pruning share one
 * evidence window, so they agree on which observations are current. Removal and pruning also take
 * out roots left without entries.
 */
#include "native/data_plane/provider_records.hpp"

#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "native/data_plane/content_descriptor.hpp"

namespace ruded::data_plane {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax64 - a ? kMax64 : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Both ends are inclusive: with now = 100,000, times from 13,600 to 100,300 pass. For a time ahead
// of now the saturating subtraction gives 0, so only the first test limits it.
bool within_evidence_window(std::uint64_t time, std::uint64_t now) {
  return time <= saturating_add(now, kClockAllowanceSeconds) &&
         saturating_sub(now, time) <= kHolderEvidenceWindowSeconds;
}

Result<void> check_root_and_endpoint(const Bytes32& root, const Bytes32& endpoint) {
  if (auto ok = check_identifier(root, "content root"); !ok) return ok;
  return check_identifier(endpoint, "endpoint ID");
}

// The overall cap counts the inner entries, not the roots, so this adds up the size of each inner
// map.
template <class Inner>
std::size_t total_entries(const std::map<Bytes32, Inner>& map) {
  std::size_t total = 0;
  for (const auto& [root, inner] : map) total += inner.size();
  return total;
}

// seeding_summary lists each root key it finds, so a root left with an empty inner map would still
// show up there.
template <class Inner>
void erase_empty_roots(std::map<Bytes32, Inner>& map) {
  std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
}

// The sequence weighs most, even between endpoints: a record with sequence 2 issued at 900 gives
// way before one with sequence 3 issued at 100. The tuple holds references, so it must not outlive
// the record.
auto record_order(const ProviderRecord& r) { return std::tie(r.sequence, r.issued_at, r.endpoint_id); }

// Call this only when a new endpoint is about to be added under root; for a replacement it could
// evict a record needlessly. A root at its own cap loses its least record, which also lowers the
// total by one, so the overall cap needs no test on that path.
void make_room_for_record(ProviderRecordStore& store, const Bytes32& root) {
  if (auto it = store.records.find(root); it != store.records.end() && it->second.size() >= kMaxEntriesPerRoot) {
    auto victim = it->second.begin();
    for (auto candidate = it->second.begin(); candidate != it->second.end(); ++candidate) {
      if (record_order(candidate->second) < record_order(victim->second)) victim = candidate;
    }
    it->second.erase(victim);
    return;
  }
  if (total_entries(store.records) < kMaxEntries) return;
  std::optional<std::pair<Bytes32, Bytes32>> victim;
  const ProviderRecord* least = nullptr;
  for (const auto& [r, inner] : store.records) {
    for (const auto& [endpoint, record] : inner) {
      // Strictly less keeps the lowest content root among equals: roots are walked in order.
      if (least == nullptr || record_order(record) < record_order(*least)) {
        least = &record;
        // Copies of both keys, so the erases below do not depend on references into the nodes they
        // destroy.
        victim = {r, endpoint};
      }
    }
  }
  if (!victim) return;
  auto it = store.records.find(victim->first);
  it->second.erase(victim->second);
  // The record evicted for the overall cap can be the last one of another root.
  if (it->second.empty()) store.records.erase(it);
}

}  // namespace

Result<ProviderRecord> new_provider_record(const Bytes32& content_root, const Bytes32& endpoint_id,
                                           std::uint64_t sequence, std::uint64_t issued_at,
                                           std::uint64_t lifetime_seconds) {
  if (lifetime_seconds < 1 || lifetime_seconds > kMaxRecordLifetimeSeconds) {
    return fail_protocol("provider record lifetime is outside the supported range");
  }
  // Compared by subtraction because the sum itself could wrap. If issued_at is 10 below the
  // maximum, a lifetime of 60 is refused and one of 10 still fits.
  if (lifetime_seconds > kMax64 - issued_at) return fail_protocol("provider record expiry overflows");
  ProviderRecord record{content_root, endpoint_id, sequence, issued_at, issued_at + lifetime_seconds};
  if (auto ok = validate_provider_record(record); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

Result<void> validate_provider_record(const ProviderRecord& r) {
  if (auto ok = check_root_and_endpoint(r.content_root, r.endpoint_id); !ok) return ok;
  // The expiry must be tested against the issue time before the subtraction, which would otherwise
  // wrap. A record issued at 1,000 may expire at 87,400 at the latest.
  if (r.sequence == 0 || r.expires_at <= r.issued_at || r.expires_at - r.issued_at > kMaxRecordLifetimeSeconds) {
    return fail_protocol("provider record sequence or lifetime is invalid");
  }
  return {};
}

Result<bool> upsert_provider_record(ProviderRecordStore& store, const ProviderRecord& record, std::uint64_t now) {
  if (auto ok = validate_provider_record(record); !ok) return std::unexpected(std::move(ok.error()));
  if (record.issued_at > saturating_add(now, kClockAllowanceSeconds)) {
    return fail_protocol("provider record is issued too far in the future");
  }
  if (auto root = store.records.find(record.content_root); root != store.records.end()) {
    if (auto stored = root->second.find(record.endpoint_id); stored != root->second.end()) {
      // This comes before the sequence test, which would refuse an identical record for its equal
      // sequence. With sequence 7 stored, the same record returns false, a different one with 7
      // fails, and one with 8 replaces it.
      if (stored->second == record) return false;
      if (stored->second.sequence >= record.sequence) {
        return fail_protocol("provider record does not advance its endpoint sequence");
      }
      // Replacing in place leaves the entry count unchanged, so no room has to be made.
      stored->second = record;
      return true;
    }
  }
  // Reached only for an endpoint not yet stored under this root, and after all checks, so a
  // refused record evicts nothing. The newcomer is not compared with the record that gives way.
  make_room_for_record(store, record.content_root);
  store.records[record.content_root][record.endpoint_id] = record;
  return true;
}

Result<ProviderRecord> issue_local_provider_record(ProviderRecordStore& store, const Bytes32& content_root,
                                                   const Bytes32& endpoint_id, std::uint64_t now,
                                                   std::uint64_t lifetime_seconds) {
  if (auto ok = check_root_and_endpoint(content_root, endpoint_id); !ok) return std::unexpected(std::move(ok.error()));
  std::uint64_t sequence = 1;
  if (auto root = store.records.find(content_root); root != store.records.end()) {
    if (auto stored = root->second.find(endpoint_id); stored != root->second.end()) {
      // Tested before adding one: the sum would wrap to 0, a sequence that validation refuses.
      if (stored->second.sequence == kMax64) {
        return std::unexpected(NativeError::storage("provider record sequence overflowed"));
      }
      sequence = stored->second.sequence + 1;
    }
  }
  // The lifetime limits are applied here, before the store is touched. The issue time is now
  // itself, so the future check in the upsert passes.
  auto record = new_provider_record(content_root, endpoint_id, sequence, now, lifetime_seconds);
  if (!record) return record;
  auto stored = upsert_provider_record(store, *record, now);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(NativeError::storage("provider record store reached its entry limit"));
  return record;
}

Result<bool> record_verified_holder(ProviderRecordStore& store, const Bytes32& content_root, const Bytes32& endpoint_id,
                                    std::uint64_t observed_at, std::uint64_t now) {
  if (auto ok = check_root_and_endpoint(content_root, endpoint_id); !ok) return std::unexpected(std::move(ok.error()));
  if (observed_at > saturating_add(now, kClockAllowanceSeconds)) {
    return fail_protocol("verified holder observation is issued too far in the future");
  }
  auto& holders = store.verified_holders;
  if (auto root = holders.find(content_root); root != holders.end()) {
    if (auto stored = root->second.find(endpoint_id); stored != root->second.end()) {
      // The later time wins, so an older observation that arrives late cannot set a holder back:
      // with 900 stored, 700 leaves 900.
      stored->second = std::max(stored->second, observed_at);
      return false;
    }
    if (root->second.size() >= kMaxEntriesPerRoot) {
      auto least = root->second.begin();
      for (auto it = root->second.begin(); it != root->second.end(); ++it) {
        if (std::tie(it->second, it->first) < std::tie(least->second, least->first)) least = it;
      }
      // The newcomer must outrank the least observation, or nothing changes. With the least at
      // 500, a time of 499 is turned away and 501 replaces it; at exactly 500 the larger endpoint
      // ID wins.
      if (std::tie(observed_at, endpoint_id) <= std::tie(least->second, least->first)) return false;
      root->second.erase(least);
      // One entry leaves and one arrives, so the total stays the same and the overall cap need not
      // be tested.
      root->second[endpoint_id] = observed_at;
      return true;
    }
  }
  // Here the least observation is sought across all roots, so the content root joins the order
  // between time and endpoint ID.
  if (total_entries(holders) >= kMaxEntries) {
    const Bytes32* least_root = nullptr;
    const Bytes32* least_endpoint = nullptr;
    std::uint64_t least_time = 0;
    for (const auto& [r, inner] : holders) {
      for (const auto& [endpoint, time] : inner) {
        // The null test comes first, so the pointers are not followed until an entry has been
        // taken. They refer to keys inside the map and stay valid while it is only read.
        if (least_root == nullptr || std::tie(time, r, endpoint) < std::tie(least_time, *least_root, *least_endpoint)) {
          least_root = &r;
          least_endpoint = &endpoint;
          least_time = time;
        }
      }
    }
    if (least_root != nullptr) {
      if (std::tie(observed_at, content_root, endpoint_id) <= std::tie(least_time, *least_root, *least_endpoint)) {
        return false;
      }
      auto root = holders.find(*least_root);
      // least_endpoint refers into the node erased here, and least_root into the one the next line
      // may erase, so neither may be read afterwards.
      root->second.erase(*least_endpoint);
      if (root->second.empty()) holders.erase(root);
    }
  }
  holders[content_root][endpoint_id] = observed_at;
  return true;
}

// Observations outside the window are skipped but stay stored until prune_provider_store runs. An
// unknown root counts as 0.
std::uint64_t verified_holder_count(const ProviderRecordStore& store, const Bytes32& content_root, std::uint64_t now) {
  auto root = store.verified_holders.find(content_root);
  if (root == store.verified_holders.end()) return 0;
  std::uint64_t count = 0;
  for (const auto& [endpoint, time] : root->second) count += within_evidence_window(time, now) ? 1 : 0;
  return count;
}

std::vector<SeedingEntry> seeding_summary(const ProviderRecordStore& store, std::uint64_t now) {
  // The set merges the roots of both maps, so each appears once and in ascending order. A root
  // with records but no current observation is listed with 0 holders.
  std::set<Bytes32> roots;
  for (const auto& [root, inner] : store.records) roots.insert(root);
  for (const auto& [root, inner] : store.verified_holders) roots.insert(root);
  std::vector<SeedingEntry> summary;
  summary.reserve(roots.size());
  for (const auto& root : roots) {
    const std::uint64_t count = verified_holder_count(store, root, now);
    // Only current observations count: of six stored holders with two outdated, four remain, which
    // is below the threshold of 5.
    summary.push_back({root, count, count >= kWellSeededHolders});
  }
  return summary;
}

// A record goes at its expiry second: one expiring at 1,000 is dropped when now is 1,000. Empty
// roots are erased in a separate pass, since erasing them inside the loop would invalidate its
// iterator.
void prune_provider_store(ProviderRecordStore& store, std::uint64_t now) {
  for (auto& [root, inner] : store.records) {
    std::erase_if(inner, [now](const auto& entry) { return entry.second.expires_at <= now; });
  }
  erase_empty_roots(store.records);
  for (auto& [root, inner] : store.verified_holders) {
    // The window has an upper end too, so observations too far ahead of now are dropped as well,
    // for instance after the clock was set back.
    std::erase_if(inner, [now](const auto& entry) { return !within_evidence_window(entry.second, now); });
  }
  erase_empty_roots(store.verified_holders);
}

namespace {

// Removing an entry that is not there succeeds; only a malformed identifier is an error.
template <class Inner>
Result<void> remove_entry(std::map<Bytes32, Inner>& map, const Bytes32& content_root, const Bytes32& endpoint_id) {
  if (auto ok = check_root_and_endpoint(content_root, endpoint_id); !ok) return ok;
  if (auto root = map.find(content_root); root != map.end()) {
    root->second.erase(endpoint_id);
    if (root->second.empty()) map.erase(root);
  }
  return {};
}

// The outer map is keyed by root, so the endpoint has to be looked up under each one.
template <class Inner>
Result<void> remove_endpoint(std::map<Bytes32, Inner>& map, const Bytes32& endpoint_id) {
  if (auto ok = check_identifier(endpoint_id, "endpoint ID"); !ok) return ok;
  for (auto& [root, inner] : map) inner.erase(endpoint_id);
  erase_empty_roots(map);
  return {};
}

}  // namespace

Result<void> remove_provider_record(ProviderRecordStore& store, const Bytes32& content_root,
                                    const Bytes32& endpoint_id) {
  return remove_entry(store.records, content_root, endpoint_id);
}

Result<void> remove_verified_holder(ProviderRecordStore& store, const Bytes32& content_root,
                                    const Bytes32& endpoint_id) {
  return remove_entry(store.verified_holders, content_root, endpoint_id);
}

// Only the endpoint's records go; its holder observations stay until remove_endpoint_holders is
// called, and the reverse holds there.
Result<void> remove_endpoint_records(ProviderRecordStore& store, const Bytes32& endpoint_id) {
  return remove_endpoint(store.records, endpoint_id);
}

Result<void> remove_endpoint_holders(ProviderRecordStore& store, const Bytes32& endpoint_id) {
  return remove_endpoint(store.verified_holders, endpoint_id);
}

// Takes no current time, so it judges structure only: expired records and outdated observations
// pass. For each map the caps are checked before any single entry is examined.
Result<void> validate_provider_store(const ProviderRecordStore& store) {
  if (total_entries(store.records) > kMaxEntries) return fail_protocol("provider record store has too many records");
  for (const auto& [root, inner] : store.records) {
    if (inner.size() > kMaxEntriesPerRoot) {
      return fail_protocol("provider record store has too many records for a content root");
    }
  }
  for (const auto& [root, inner] : store.records) {
    if (auto ok = check_identifier(root, "content root"); !ok) return ok;
    for (const auto& [endpoint, record] : inner) {
      if (auto ok = validate_provider_record(record); !ok) return ok;
      // Eviction ranks records by their own endpoint_id but erases them by map key, so the two
      // must agree.
      if (record.content_root != root || record.endpoint_id != endpoint) {
        return fail_protocol("provider record store key does not match its record");
      }
    }
  }
  if (total_entries(store.verified_holders) > kMaxEntries) {
    return fail_protocol("provider record store has too many verified holders");
  }
  for (const auto& [root, inner] : store.verified_holders) {
    if (inner.size() > kMaxEntriesPerRoot) {
      return fail_protocol("provider record store has too many verified holders for a content root");
    }
  }
  for (const auto& [root, inner] : store.verified_holders) {
    if (auto ok = check_identifier(root, "content root"); !ok) return ok;
    for (const auto& [endpoint, time] : inner) {
      if (auto ok = check_identifier(endpoint, "endpoint ID"); !ok) return ok;
    }
  }
  return {};
}

}  // namespace ruded::data_plane
