/*
 * Exercises a store that maps a content root and an endpoint to a provider record, and in a second
 * map to the time a holder was last verified. Records carry a sequence that must grow and an
 * expiry; verified holders carry only a time and count for one day. The store functions take the
 * current time as an argument where they need it, so the tests move time by passing other values.
 * Each test starts from an empty store and fills it through the public functions, or writes into
 * the maps directly where it needs a state that those would refuse or evict.
 */
#include "native/data_plane/provider_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::data_plane {
namespace {

constexpr std::uint64_t kNow = 1'000'000;

// Fills with ones first, so even id(0, 0) isn't the zero ID. The full store test needs that,
// because its first root has a leading 0.
Bytes32 id(std::uint8_t a, std::uint8_t b = 0) {
  Bytes32 out{};
  out.fill(1);
  out[0] = a;
  out[1] = b;
  return out;
}

// Drops the value of a successful result, so it suits checks on the error text; tests that care
// about the value compare it themselves.
template <class T>
std::string failure(const Result<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(ProviderRecordTest, LifetimeAndExpiryBounds) {
  EXPECT_EQ(failure(new_provider_record(id(1), id(2), 1, kNow, 86'400)), "ok");
  // The two lifetimes just outside the range; the line above accepts the upper bound of 86,400
  // itself.
  for (std::uint64_t lifetime : {std::uint64_t{0}, std::uint64_t{86'401}}) {
    EXPECT_EQ(failure(new_provider_record(id(1), id(2), 1, kNow, lifetime)),
              "invalid protocol object: provider record lifetime is outside the supported range");
  }
  // Issued 10 below the largest 64-bit value, a lifetime of 20 would wrap the expiry round to 9,
  // so it is refused.
  EXPECT_EQ(failure(new_provider_record(id(1), id(2), 1, ~std::uint64_t{0} - 10, 20)),
            "invalid protocol object: provider record expiry overflows");
  EXPECT_EQ(failure(new_provider_record(id(1), id(2), 0, kNow, 20)),
            "invalid protocol object: provider record sequence or lifetime is invalid");
}

TEST(ProviderRecordTest, UpsertAdvancesSequencesOnly) {
  ProviderRecordStore store;
  // Issued 300 seconds ahead of the store's time, the furthest that is accepted; the record at 301
  // further down is refused.
  auto first = new_provider_record(id(1), id(2), 1, kNow + 300, 60).value();
  EXPECT_EQ(upsert_provider_record(store, first, kNow).value(), true);
  // True means the store changed. Repeating the identical record is no error, but it changes
  // nothing.
  EXPECT_EQ(upsert_provider_record(store, first, kNow).value(), false);
  auto same_sequence = first;
  same_sequence.expires_at += 1;
  EXPECT_EQ(failure(upsert_provider_record(store, same_sequence, kNow)),
            "invalid protocol object: provider record does not advance its endpoint sequence");
  // Issued earlier and expiring earlier than the stored record, it still replaces it, because only
  // the sequence decides.
  auto later = new_provider_record(id(1), id(2), 2, kNow, 60).value();
  EXPECT_EQ(upsert_provider_record(store, later, kNow).value(), true);
  EXPECT_EQ(store.records[id(1)][id(2)], later);
  auto future = new_provider_record(id(1), id(3), 1, kNow + 301, 60).value();
  EXPECT_EQ(failure(upsert_provider_record(store, future, kNow)),
            "invalid protocol object: provider record is issued too far in the future");
}

TEST(ProviderRecordTest, LocalIssuesCountUpAndRestartAfterExpiry) {
  ProviderRecordStore store;
  for (std::uint64_t want = 1; want <= 3; ++want) {
    EXPECT_EQ(issue_local_provider_record(store, id(1), id(2), kNow + want, 45).value().sequence, want);
  }
  // The third record was issued at kNow + 3 for 45 seconds and expires at kNow + 48. One second
  // before that it stays; at the expiry itself it goes, and the emptied root goes with it.
  prune_provider_store(store, kNow + 3 + 44);
  EXPECT_EQ(store.records.size(), 1U);
  prune_provider_store(store, kNow + 3 + 45);
  EXPECT_TRUE(store.records.empty());
  // The next sequence is derived from the stored record, so once that is pruned the count starts
  // at 1 again.
  EXPECT_EQ(issue_local_provider_record(store, id(1), id(2), kNow, 45).value().sequence, 1U);
}

TEST(ProviderRecordTest, AFullRootGivesUpItsLowestSequence) {
  ProviderRecordStore store;
  for (std::uint8_t e = 0; e < 64; ++e) {
    // Endpoint 10 gets sequence 1 and the others 2, so the record to give up is neither the first
    // nor the last by endpoint.
    auto r = new_provider_record(id(1), id(2, e), e == 10 ? 1 : 2, kNow, 60).value();
    ASSERT_TRUE(upsert_provider_record(store, r, kNow));
  }
  ASSERT_TRUE(issue_local_provider_record(store, id(1), id(3), kNow, 45));
  EXPECT_EQ(store.records[id(1)].size(), 64U);
  EXPECT_FALSE(store.records[id(1)].contains(id(2, 10)));
}

TEST(ProviderRecordTest, AFullStoreGivesUpItsLeastRecordWhateverItsRoot) {
  ProviderRecordStore store;
  // 64 roots with 64 endpoints each fill the store to 4,096 records with no root above its own
  // cap. Record 4,000 falls on root 62, endpoint 32, and has the lowest sequence.
  for (std::uint32_t n = 0; n < 4'096; ++n) {
    const auto root = id(static_cast<std::uint8_t>(n / 64), 0);
    const auto endpoint = id(9, static_cast<std::uint8_t>(n % 64));
    const std::uint64_t sequence = n == 4'000 ? 1 : 5;
    store.records[root][endpoint] = new_provider_record(root, endpoint, sequence, kNow, 60).value();
  }
  const auto victim_root = id(static_cast<std::uint8_t>(4'000 / 64), 0);
  // Root 200 is new, so its own cap can't be what forces a record out; the total does, and root 62
  // pays for it.
  ASSERT_TRUE(issue_local_provider_record(store, id(200), id(3), kNow, 45));
  std::size_t total = 0;
  for (const auto& [root, inner] : store.records) total += inner.size();
  EXPECT_EQ(total, 4'096U);
  EXPECT_EQ(store.records[victim_root].size(), 63U);
}

TEST(VerifiedHolderTest, EvidenceWindowAndRefresh) {
  ProviderRecordStore store;
  // Exactly one day old still counts as evidence. One second older is stored as well, but it is
  // left out of the count below and removed by the next pruning.
  EXPECT_EQ(record_verified_holder(store, id(1), id(2), kNow - 86'400, kNow).value(), true);
  EXPECT_EQ(record_verified_holder(store, id(1), id(3), kNow - 86'401, kNow).value(), true);
  EXPECT_EQ(record_verified_holder(store, id(1), id(4), kNow + 300, kNow).value(), true);
  EXPECT_EQ(failure(record_verified_holder(store, id(1), id(5), kNow + 301, kNow)),
            "invalid protocol object: verified holder observation is issued too far in the future");
  EXPECT_EQ(verified_holder_count(store, id(1), kNow), 2U);
  EXPECT_EQ(record_verified_holder(store, id(1), id(4), kNow, kNow).value(), false);
  EXPECT_EQ(store.verified_holders[id(1)][id(4)], kNow + 300);  // the newer time stays
  prune_provider_store(store, kNow);
  EXPECT_FALSE(store.verified_holders[id(1)].contains(id(3)));
}

TEST(VerifiedHolderTest, AFullRootAdmitsOnlyNewerObservations) {
  ProviderRecordStore store;
  for (std::uint8_t e = 0; e < 64; ++e) ASSERT_TRUE(record_verified_holder(store, id(1), id(2, e), kNow, kNow));
  // The root is full and this observation is older than all 64 stored ones, so it is turned away
  // without an error.
  EXPECT_EQ(record_verified_holder(store, id(1), id(3), kNow - 1, kNow).value(), false);
  EXPECT_FALSE(store.verified_holders[id(1)].contains(id(3)));
  EXPECT_EQ(record_verified_holder(store, id(1), id(3), kNow + 1, kNow).value(), true);
  EXPECT_FALSE(store.verified_holders[id(1)].contains(id(2, 0)));  // lowest endpoint among equal times
  EXPECT_EQ(store.verified_holders[id(1)].size(), 64U);
}

TEST(VerifiedHolderTest, SeedingSummaryCountsFiveAsWellSeeded) {
  ProviderRecordStore store;
  for (std::uint8_t e = 0; e < 5; ++e) {
    ASSERT_TRUE(record_verified_holder(store, id(1), id(2, e), kNow, kNow));
    if (e < 4) {
      ASSERT_TRUE(record_verified_holder(store, id(2), id(2, e), kNow, kNow));
    }
  }
  // A provider record alone brings root 3 into the summary, but with no verified holder it counts
  // 0.
  ASSERT_TRUE(issue_local_provider_record(store, id(3), id(2), kNow, 45));
  const std::vector<SeedingEntry> want = {{id(1), 5, true}, {id(2), 4, false}, {id(3), 0, false}};
  EXPECT_EQ(seeding_summary(store, kNow), want);
}

TEST(ProviderStoreTest, RemovalsAndValidation) {
  ProviderRecordStore store;
  ASSERT_TRUE(issue_local_provider_record(store, id(1), id(2), kNow, 45));
  EXPECT_EQ(failure(remove_endpoint_records(store, Bytes32{})),
            "invalid protocol object: endpoint ID must not be zero");
  EXPECT_EQ(store.records.size(), 1U);
  EXPECT_EQ(failure(validate_provider_store(store)), "ok");

  // The broken variants are copies, so the original store stays valid for the removal at the end.
  auto mismatched = store;
  mismatched.records[id(1)][id(7)] = mismatched.records[id(1)][id(2)];
  EXPECT_EQ(failure(validate_provider_store(mismatched)),
            "invalid protocol object: provider record store key does not match its record");
  auto crowded = store;
  // Written straight into the map, since record_verified_holder keeps a root at 64 and could never
  // produce the 65th.
  for (std::uint8_t e = 0; e < 65; ++e) crowded.verified_holders[id(1)][id(2, e)] = kNow;
  EXPECT_EQ(failure(validate_provider_store(crowded)),
            "invalid protocol object: provider record store has too many verified holders for a content root");

  ASSERT_TRUE(remove_endpoint_records(store, id(2)));
  // The map has to be empty, not just the root's inner map, so removal also drops roots left
  // without records.
  EXPECT_TRUE(store.records.empty());
}

}  // namespace
}  // namespace ruded::data_plane
