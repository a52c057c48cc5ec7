/*
 * Checks how this endpoint announces itself on the DHT as the holder of content or as a key
 * provider, and what each announcement leaves in the provider store. RecordingDht takes the place
 * of the network: it notes each announcement and can be told to fail. The tests call the publish
 * functions on a ProviderState, then look at the recorder and, under its lock, at the store.
 */
#include "native/data_plane/transport/mainline.hpp"

#include <gtest/gtest.h>

#include "native/async/runtime.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane {
namespace mainline_test {

using ruded::testing::run_sync;

// Records every target; fails while `refuse` is set.
class RecordingDht final : public MainlineDhtClient {
 public:
  // The target and the signer's key are noted before refuse is looked at, so a refused attempt is
  // recorded as well.
  async::awaitable<Result<void>> announce_signed_peer(
      DhtTarget target, std::shared_ptr<const crypto::Ed25519SigningKey> signer) override {
    targets.push_back(target);
    keys.push_back(signer->public_key());
    if (refuse) co_return fail(NativeError::network("no DHT node accepted the signed-peer announcement"));
    co_return Result<void>{};
  }
  std::vector<DhtTarget> targets;
  std::vector<Bytes32> keys;
  bool refuse = false;
};

Bytes32 filled(std::uint8_t value) {
  Bytes32 out{};
  out.fill(value);
  return out;
}

class MainlineTest : public ::testing::Test {
 protected:
  // The state's endpoint ID is taken from the signer, because new_provider_state refuses a pair
  // that does not match. dht_ already exists here, as member initializers run before the
  // constructor's body.
  MainlineTest() {
    secret_ = filled(9);
    auto signer = std::make_shared<const crypto::Ed25519SigningKey>(secret_);
    state_ = *new_provider_state(dht_, signer->public_key(), signer, {});
  }
  Bytes32 secret_{};
  std::shared_ptr<RecordingDht> dht_ = std::make_shared<RecordingDht>();
  ProviderState state_;
  async::Runtime runtime_;
};

// The fixed digests pin the derivation: a changed target would be a different place in the DHT. A
// change in the last byte alone, or swapping the two parts of a key, must give another target.
TEST_F(MainlineTest, TargetsAreTheDomainSeparatedDigests) {
  EXPECT_EQ(encoding::hex_encode(mainline_content_target(filled(1))), "c840b88a9c9d607ec041b0510fab5f88cc4be9c8");
  EXPECT_EQ(encoding::hex_encode(mainline_key_target({filled(1), filled(2)})),
            "046c01b60698cf04f01136b9cb82904daa548832");
  auto other = filled(1);
  other[31] = 2;
  EXPECT_NE(mainline_content_target(other), mainline_content_target(filled(1)));
  EXPECT_NE(mainline_key_target({filled(2), filled(1)}), mainline_key_target({filled(1), filled(2)}));
}

TEST_F(MainlineTest, AHolderAnnouncementIssuesTheOwnRecordForFortyFiveSeconds) {
  // The second replaces the first, still valid at 10, with the next sequence.
  for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{10}}) {
    // The first call issues sequence 1, valid from 0 to 45. The second comes at 10 and issues
    // sequence 2, valid until 55.
    auto record = run_sync(runtime_, publish_holder_record(state_, filled(3), now));
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(record->issued_at, now);
    EXPECT_EQ(record->expires_at, now + 45);
    EXPECT_EQ(record->endpoint_id, state_.endpoint_id);
    EXPECT_EQ(record->sequence, now == 0 ? 1U : 2U);
  }
  ASSERT_EQ(dht_->targets.size(), 2U);
  EXPECT_EQ(dht_->targets[0], mainline_content_target(filled(3)));
  EXPECT_EQ(dht_->keys[0], state_.endpoint_id);
}

TEST_F(MainlineTest, AFailedAnnouncementLeavesNoOwnRecordButThePrune) {
  const Bytes32 stale_endpoint = filled(7);
  {
    // The seeded record belongs to another endpoint and runs from 100 to 145, so it is long
    // expired at 1'000. The inner scope gives the lock back, which publish_holder_record needs for
    // itself.
    auto store = run_sync(runtime_, state_.provider_store->lock());
    ASSERT_TRUE(issue_local_provider_record(*store, filled(4), stale_endpoint, 100, 45));
  }
  dht_->refuse = true;
  auto record = run_sync(runtime_, publish_holder_record(state_, filled(3), 1'000));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "network error: no DHT node accepted the signed-peer announcement");
  auto store = run_sync(runtime_, state_.provider_store->lock());
  // Empty means two things: the old record was pruned although the announcement failed, and no
  // record of our own was kept.
  EXPECT_TRUE(store->records.empty());
}

TEST_F(MainlineTest, AZeroRootIsRefusedBeforeTheStoreIsLocked) {
  // Held for the whole test. If the root were checked only after locking, the call below would
  // wait for this lock and never return.
  auto held = state_.provider_store->try_lock();
  ASSERT_TRUE(held);
  auto record = run_sync(runtime_, publish_holder_record(state_, Bytes32{}, 1));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "invalid protocol object: content root must not be zero");
  EXPECT_TRUE(dht_->targets.empty());
}

TEST_F(MainlineTest, KeyProvidersAreAnnouncedWithoutStoreChanges) {
  ASSERT_TRUE(run_sync(runtime_, publish_key_provider(state_, {filled(1), filled(2)})));
  EXPECT_EQ(dht_->targets.at(0), mainline_key_target({filled(1), filled(2)}));
  dht_->refuse = true;
  auto refused = run_sync(runtime_, publish_key_provider(state_, {filled(1), filled(2)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "network error: no DHT node accepted the signed-peer announcement");
  auto store = run_sync(runtime_, state_.provider_store->lock());
  // Equal to a default store, so neither the accepted nor the refused announcement wrote anything.
  EXPECT_EQ(*store, ProviderRecordStore{});
}

TEST_F(MainlineTest, LocalEvidenceCountsThisEndpointAsAHolder) {
  ASSERT_TRUE(run_sync(runtime_, refresh_local_holder_evidence(state_, filled(3), 5'000)));
  auto store = run_sync(runtime_, state_.provider_store->lock());
  // The evidence is stored by content root and then by endpoint, with the given time as its value.
  EXPECT_EQ(store->verified_holders.at(filled(3)).at(state_.endpoint_id), 5'000U);
  EXPECT_EQ(verified_holder_count(*store, filled(3), 5'000), 1U);
}

}  // namespace mainline_test
}  // namespace ruded::data_plane
