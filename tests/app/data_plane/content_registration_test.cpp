// Content registration and its bookkeeping against a run without a transport: what a
// registration loads, authorises, records and saves, its refusals, the generation rule, and
// the skip texts, the room check and the unregistration.
#include "app/data_plane/content_registration.hpp"

#include "data_plane_run_fixture.hpp"

#include <string>

#include "native/data_plane/provider_records.hpp"
#include "native/files/optional_file.hpp"
#include "native/records/canonical.hpp"

namespace ruded::app {
namespace content_registration_test {

using data_plane_testing::filled;
using data_plane_testing::numbered;
using Descriptors = std::vector<data_plane::ContentDescriptor>;

class ContentRegistrationTest : public data_plane_testing::DataPlaneRunTest {
 protected:
  // Blocks until the registration has finished. The generation defaults to the current one;
  // passing an older one plays a caller left over from an earlier run. The outcome has three
  // forms: true for registered, false for a run that is gone, and a text for a refusal.
  std::expected<bool, std::string> register_blobs(const Bytes32& root, Descriptors descriptors,
                                                  std::optional<bool> prefetched = false,
                                                  std::optional<std::uint64_t> at = std::nullopt) {
    return run(register_content_blobs(root, std::move(descriptors), at.value_or(generation()), state_, prefetched));
  }

  // Registers `count` roots of one blob each; they take places 0 .. count-1.
  void fill_roots(std::uint16_t count, bool prefetched = false) {
    for (std::uint16_t n = 0; n < count; ++n) {
      const Bytes32 root = numbered(n);
      // The seeds 0 to count-1 give the roots different blobs. A failed assertion leaves this
      // helper alone, so the calling test goes on.
      ASSERT_EQ(register_blobs(root, {add_blob(root, static_cast<std::uint8_t>(n))}, prefetched), true);
    }
  }
};

TEST_F(ContentRegistrationTest, RegistersServesRecordsQueuesAndSaves) {
  auto running = start_run();
  const auto file = dir_.path() / "data-plane-providers.cbor";
  use_provider_file(file);
  const Bytes32 root = filled(0x21);
  // An earlier failure text is planted so that its absence further down proves that a successful
  // registration clears it.
  set_registration_error(root, "Data-plane registration skipped: earlier");
  const Descriptors descriptors{add_blob(root, 1), add_blob(root, 2, 3'000'000)};

  ASSERT_EQ(register_blobs(root, descriptors), true);

  EXPECT_EQ(registered_roots(*running), std::set<Bytes32>{root});
  EXPECT_EQ(authorized(*running).at(root), (std::set<Bytes32>{descriptors[0].blob_id, descriptors[1].blob_id}));
  // Two blobs but one entry: the queue takes the root, not its blobs.
  EXPECT_EQ(queue_->size(), 1U);
  const auto content = registered_content();
  ASSERT_TRUE(content.contains(root));
  EXPECT_EQ(content.at(root).blob_ids, (std::vector<Bytes32>{descriptors[0].blob_id, descriptors[1].blob_id}));
  // The first registration of a run's state takes sequence number 0.
  EXPECT_EQ(content.at(root).sequence, 0U);
  EXPECT_FALSE(content.at(root).prefetched);
  EXPECT_TRUE(registration_errors().empty());
  // The one verified holder is the run's own endpoint, which has just loaded the blobs.
  EXPECT_EQ(data_plane::verified_holder_count(provider_store(*running), root, data_plane::unix_seconds_or_zero()), 1U);
  // The evidence on disk is the live store.
  auto bytes = files::read_whole_file(files::system_file_ops(), file).value();
  // value() covers a failed read and the assertion an absent file, so a save that never happened
  // shows up here.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(records::from_canonical_cbor<records::ProviderRecordStore>(*bytes).value(), provider_store(*running));
}

TEST_F(ContentRegistrationTest, RefusalsAndTheirTexts) {
  auto running = start_run();
  const Bytes32 root = filled(0x30);
  auto good = add_blob(root, 3);
  auto other_root = add_blob(filled(0x31), 4);
  // The hash count fits the one-chunk blob, but the hash itself is zero, which is refused with the
  // text about the content size.
  auto zero_hash = good;
  zero_hash.chunk_hashes = {Bytes32{}};
  // The descriptor is well formed, but no such blob was put into the store, so the refusal comes
  // from loading it.
  auto missing = data_plane::single_blob_descriptor(root, filled(0x99), 10).value();
  // One byte longer than stored, without chunk hashes.
  const auto longer = [](data_plane::ContentDescriptor descriptor) {
    // Size and chunk size grow together, so the blob still has one chunk. Without hashes the
    // descriptor passes its own check, and the refusal has to come from comparing it with the
    // bytes.
    descriptor.size_bytes += 1;
    descriptor.chunk_size += 1;
    descriptor.chunk_hashes.clear();
    return descriptor;
  };
  // Never loaded before, so the size is compared with the store. The next descriptor has the same
  // defect but meets cached bytes, which gives a different text.
  const auto wrong_size = longer(add_blob(root, 5));
  const auto cached_wrong_size = longer(good);  // good is cached by the earlier cases
  struct Case {
    const char* name;
    Bytes32 root;
    Descriptors descriptors;
    std::string text;
  };
  // The order matters. The case with the missing blob loads the good one first and leaves it in
  // the cache, and the last case relies on that; placed earlier, it would get the text for a
  // stored size instead.
  const std::vector<Case> cases{
      {"zero root", Bytes32{}, {good}, "invalid protocol object: content root must not be zero"},
      {"no blobs", root, {}, "invalid protocol object: content registration requires at least one blob"},
      {"other root",
       root,
       {good, other_root},
       "invalid protocol object: content descriptor root does not match registration root"},
      {"zero chunk hash",
       root,
       {zero_hash},
       "invalid protocol object: content chunk hashes do not match the content size"},
      {"missing blob", root, {good, missing}, "storage error: blob not found"},
      {"stored size differs",
       root,
       {wrong_size},
       "invalid protocol object: stored blob size does not match its descriptor"},
      {"cached size differs", root, {cached_wrong_size}, "ciphertext hash does not match its blob id"},
  };
  for (const auto& c : cases) {
    auto result = register_blobs(c.root, c.descriptors);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
  }
  // Nothing of them was authorised or entered.
  EXPECT_TRUE(registered_roots(*running).empty());
  EXPECT_TRUE(authorized(*running).empty());
  EXPECT_TRUE(registered_content().empty());
  EXPECT_EQ(queue_->size(), 0U);

  // Comes last because the flag is not taken back. The descriptor is a valid one, so the
  // cancellation alone explains the refusal.
  running->registration_canceled->store(true);
  auto canceled = register_blobs(root, {good});
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error(), "network error: data-plane registration canceled");
}

TEST_F(ContentRegistrationTest, ABlobFailingItsChunkHashesLeavesEarlierBlobsCachedAndNothingAuthorised) {
  auto running = start_run();
  const Bytes32 root = filled(0x40);
  auto first = add_blob(root, 1);
  auto second = add_blob(root, 2);
  // Two chunks whose hashes are wrong: length and blob hash hold, the chunks do not.
  auto third = add_blob(root, 3, 2 * data_plane::kMaxChunkSize);
  third.chunk_hashes = {filled(1), filled(2)};
  // The bad blob stands last, so the first two have already been loaded and cached when it fails.
  auto result = register_blobs(root, {first, second, third});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ciphertext hash does not match its blob id");
  EXPECT_TRUE(authorized(*running).empty());
  EXPECT_TRUE(registered_roots(*running).empty());
  // The count is taken after the failure. If it is still the same after the second registration,
  // neither blob was read from the store again.
  const int reads = blobs_->reads.load();
  // The first two come from the cache now.
  ASSERT_EQ(register_blobs(root, {first, second}), true);
  EXPECT_EQ(blobs_->reads.load(), reads);
}

TEST_F(ContentRegistrationTest, TheSameBlobTwiceLoadsOnceAndUnderTwoRootsIsAuthorisedForBoth) {
  auto running = start_run();
  const Bytes32 a = filled(0x50);
  const Bytes32 b = filled(0x51);
  auto blob = add_blob(a, 9);
  // The registered list keeps the repeated ID and its order, while the authorised IDs are a set
  // and hold it once. One read serves both places.
  ASSERT_EQ(register_blobs(a, {blob, blob}), true);
  EXPECT_EQ(blobs_->reads.load(), 1);
  EXPECT_EQ(registered_content().at(a).blob_ids, (std::vector<Bytes32>{blob.blob_id, blob.blob_id}));
  auto under_b = blob;
  // The descriptor has to name the root it is registered under, or it is refused. The blob ID
  // stays the same, so the cached bytes serve the second root without another read.
  under_b.content_root = b;
  ASSERT_EQ(register_blobs(b, {under_b}), true);
  EXPECT_EQ(blobs_->reads.load(), 1);
  EXPECT_EQ(authorized(*running).at(a), std::set<Bytes32>{blob.blob_id});
  EXPECT_EQ(authorized(*running).at(b), std::set<Bytes32>{blob.blob_id});
}

TEST_F(ContentRegistrationTest, ThirtyTwoRootsRefuseANewOneBeforeLoadingAndTakeBackAnOldOne) {
  auto running = start_run();
  // Takes the places 0 to 31, which is the full number of roots allowed.
  fill_roots(32);
  const int reads = blobs_->reads.load();
  const Bytes32 extra = numbered(100);
  auto result = register_blobs(extra, {add_blob(extra, 77)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid protocol object: data-plane supports at most 32 content roots");
  // An unchanged count shows that the refusal came before the blob was read.
  EXPECT_EQ(blobs_->reads.load(), reads);
  // An old root adds a blob: its room check passes and earlier blobs stay authorised.
  const Bytes32 old = numbered(5);
  // Seed 200 lies outside the 0 to 31 used by fill_roots, so this is a new blob. The root then has
  // two: the one from the filling and this one.
  auto added = add_blob(old, 200);
  ASSERT_EQ(register_blobs(old, {added}), true);
  EXPECT_EQ(authorized(*running).at(old).size(), 2U);
  EXPECT_EQ(registered_roots(*running).size(), 32U);
}

TEST_F(ContentRegistrationTest, TheRegistrationRecordFollowsThePrecedenceRule) {
  start_run();
  const Bytes32 root = filled(0x60);
  auto blob = add_blob(root, 1);
  // One registration and the entry expected after it. The steps share a root, so the expectation
  // for a step depends on those before it.
  struct Step {
    std::optional<bool> prefetched;
    bool entry_prefetched;
    std::uint64_t entry_sequence;
  };
  // prefetched, then published over it (overwrites), then prefetched again (kept), then none.
  const std::vector<Step> steps{{true, true, 0}, {false, false, 1}, {true, false, 1}, {std::nullopt, false, 1}};
  for (const auto& step : steps) {
    ASSERT_EQ(register_blobs(root, {blob}, step.prefetched), true);
    const auto entry = registered_content().at(root);
    EXPECT_EQ(entry.prefetched, step.entry_prefetched);
    EXPECT_EQ(entry.sequence, step.entry_sequence);
  }
  // The kept published entry took no sequence number, the refused prefetched one did.
  EXPECT_EQ(state_.registration_sequence->load(), 3U);
}

TEST_F(ContentRegistrationTest, OutsideItsRunARegistrationIsFalseAndDoesNothing) {
  const Bytes32 root = filled(0x70);
  auto blob = add_blob(root, 1);
  // With no run at all the answer is the value false, not an error text.
  EXPECT_EQ(register_blobs(root, {blob}), false);  // nothing runs
  start_run();
  // Remembered from the first run; after the stop and the new start it no longer names the current
  // one.
  const std::uint64_t old = generation();
  stop_run();
  auto running = start_run();
  EXPECT_EQ(register_blobs(root, {blob}, false, old), false);
  // Not a single read: the generation is checked before any blob is loaded.
  EXPECT_EQ(blobs_->reads.load(), 0);
  EXPECT_TRUE(registered_roots(*running).empty());
  EXPECT_TRUE(registered_content().empty());
}

TEST_F(ContentRegistrationTest, AStopAfterTheCommitMeansFalseWithNothingAnnouncedOrRecorded) {
  auto running = start_run();
  const Bytes32 root = filled(0x71);
  auto blob = add_blob(root, 1);
  // The registration stops at the holder observation while the store is held.
  auto held = run(running->provider_state.provider_store->lock());
  // The registration runs on the runtime while this thread goes on. The generation is read here,
  // before the stop, so the call belongs to the run about to end.
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), register_content_blobs(root, {blob}, generation(), state_, false), boost::asio::use_future);
  // Waits at most about one second (500 times 2 ms) for the root to appear. The assertion after it
  // tells a commit from a loop that ran out.
  for (int i = 0; i < 500 && registered_roots(*running).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(registered_roots(*running), std::set<Bytes32>{root});
  // The stop has to come before the unlock. The other way round, the registration could finish in
  // a run that is still alive and return true.
  stop_run();
  held.unlock();
  // Blocks until the registration has ended, so the checks after it see its final state.
  EXPECT_EQ(pending.get(), false);
  EXPECT_EQ(queue_->size(), 0U);
  EXPECT_TRUE(registered_content().empty());
}

TEST_F(ContentRegistrationTest, ASaveThatFindsTheRunGoneKeepsTheFailureText) {
  auto running = start_run();
  const Bytes32 root = filled(0x72);
  auto blob = add_blob(root, 1);
  set_registration_error(root, "Data-plane registration skipped: before");
  // The save waits on persistence_lock; the run is stopped meanwhile.
  auto persisting = run(state_.persistence_lock->lock());
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), register_content_blobs(root, {blob}, generation(), state_, false), boost::asio::use_future);
  // The queue entry is the sign that the root has been committed and offered, so the save is the
  // step still to come. The wait is again limited to about one second.
  for (int i = 0; i < 500 && queue_->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::uint64_t before = generation();
  // Moves the generation on directly and leaves the run's parts in place, so the changed number
  // alone makes the registration find its run gone.
  state_.generation->fetch_add(1);
  persisting.unlock();
  EXPECT_EQ(pending.get(), false);
  // The text planted above is still there: clearing it belongs to a registration that ends inside
  // its own run.
  EXPECT_EQ(registration_errors().size(), 1U);
  EXPECT_GT(generation(), before);
}

TEST_F(ContentRegistrationTest, ASaveFailureIsTheResult) {
  start_run();
  // The directory is never created, so the file cannot be written while the rest of the
  // registration works as usual.
  use_provider_file(dir_.path() / "missing" / "data-plane-providers.cbor");
  const Bytes32 root = filled(0x73);
  auto result = register_blobs(root, {add_blob(root, 1)});
  ASSERT_FALSE(result);
  // Searches for the system's message alone, because the words around it are not the point here.
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

// ---- bookkeeping ------------------------------------------------------------------------

TEST_F(ContentRegistrationTest, ASkipTextIsPrintedOncePerChange) {
  const Bytes32 key = filled(0x80);
  // Stopped: nothing stored or printed.
  ::testing::internal::CaptureStderr();
  // Nothing has been started yet, so even the current generation does not make this a skip worth
  // keeping.
  run(record_registration_skip("first", state_, generation(), key));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(registration_errors().empty());

  start_run();
  ::testing::internal::CaptureStderr();
  run(record_registration_skip("first", state_, generation(), key));
  // The same text for the same root again: it must add no second line to the output compared
  // below.
  run(record_registration_skip("first", state_, generation(), key));
  run(record_registration_skip("second", state_, generation(), key));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "data-plane registration skipped: first\ndata-plane registration skipped: second\n");
  EXPECT_EQ(registration_errors().at(key), "second");
  // A generation that does not match leaves the text alone; the same call with the current one
  // then removes it.
  run(clear_registration_skip(state_, generation() + 1, key));
  EXPECT_EQ(registration_errors().size(), 1U);
  run(clear_registration_skip(state_, generation(), key));
  EXPECT_TRUE(registration_errors().empty());
}

TEST_F(ContentRegistrationTest, TheRoomCheck) {
  start_run();
  fill_roots(32);
  // A registered root has room even when the 32 places are taken, because it needs no new one.
  EXPECT_EQ(run(check_registration_room(state_, generation(), numbered(3))), true);
  EXPECT_EQ(run(check_registration_room(state_, generation(), numbered(99))), false);
  const std::uint64_t old = generation();
  stop_run();
  start_run();
  // Root 3 would have been welcome in the earlier run. The empty answer stands for a run that is
  // gone, as distinct from false for a full one.
  EXPECT_EQ(run(check_registration_room(state_, old, numbered(3))), std::nullopt);
  // The new run starts with no roots, so the root refused above fits now.
  EXPECT_EQ(run(check_registration_room(state_, generation(), numbered(99))), true);
}

TEST_F(ContentRegistrationTest, Unregistration) {
  auto running = start_run();
  const auto file = dir_.path() / "data-plane-providers.cbor";
  use_provider_file(file);
  const Bytes32 root = filled(0x90);
  const Descriptors blobs{add_blob(root, 1), add_blob(root, 2), add_blob(root, 3)};
  const auto now = data_plane::unix_seconds_or_zero();

  // Not registered: false, the failure text stays, nothing saved.
  set_registration_error(root, "kept");
  // Finding nothing to withdraw is the value false and not an error, and it has no side effects:
  // the text stays and no file is written.
  EXPECT_EQ(run(unregister_content_root(root, {}, generation(), state_)), false);
  EXPECT_EQ(registration_errors().at(root), "kept");
  EXPECT_FALSE(std::filesystem::exists(file));

  struct Case {
    const char* name;
    std::vector<Bytes32> withdrawn;
    std::optional<std::set<Bytes32>> left;  // nullopt: the root's entry is gone
  };
  // The root is withdrawn in each case, but the listed blobs decide what stays authorised. An
  // empty list keeps the three, taking the first and third leaves the second, and taking them all
  // removes the root's entry instead of leaving an empty set.
  const std::vector<Case> cases{
      {"no blob IDs", {}, std::set<Bytes32>{blobs[0].blob_id, blobs[1].blob_id, blobs[2].blob_id}},
      {"some", {blobs[0].blob_id, blobs[2].blob_id}, std::set<Bytes32>{blobs[1].blob_id}},
      {"all", {blobs[0].blob_id, blobs[1].blob_id, blobs[2].blob_id}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Registers the three blobs afresh, which gives back what the case before withdrew.
    ASSERT_EQ(register_blobs(root, blobs), true) << c.name;
    {
      // The run's own provider record is issued by hand, so the later check for its absence has
      // something to show. The braces end the scope of the result; the lock is released when the
      // coroutine ends.
      auto issued =
          run([](data_plane::ProviderState provider, Bytes32 at, std::uint64_t time) -> async::awaitable<bool> {
            auto store = co_await provider.provider_store->lock();
            co_return data_plane::issue_local_provider_record(*store, at, provider.endpoint_id, time, 45).has_value();
          }(running->provider_state, root, now));
      ASSERT_TRUE(issued);
    }
    set_registration_error(root, "to clear");
    // The registration has just saved the file. Removing it makes its presence below proof of a
    // save by the unregistration itself.
    std::filesystem::remove(file);
    EXPECT_EQ(run(unregister_content_root(root, c.withdrawn, generation(), state_)), true) << c.name;
    EXPECT_FALSE(registered_roots(*running).contains(root)) << c.name;
    const auto store = provider_store(*running);
    EXPECT_FALSE(store.verified_holders.contains(root)) << c.name;
    EXPECT_FALSE(store.records.contains(root)) << c.name;
    EXPECT_FALSE(registered_content().contains(root)) << c.name;
    EXPECT_FALSE(registration_errors().contains(root)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(file)) << c.name;
    const auto now_authorized = authorized(*running);
    if (c.left) {
      // at() throws when the root has no entry, so a missing entry cannot pass for an empty set.
      EXPECT_EQ(now_authorized.at(root), *c.left) << c.name;
    } else {
      EXPECT_FALSE(now_authorized.contains(root)) << c.name;
    }
  }

  // A failing save is the answer; the root is withdrawn all the same.
  ASSERT_EQ(register_blobs(root, blobs), true);
  // Switched after the registration, so the save that fails is the one made by the unregistration.
  use_provider_file(dir_.path() / "missing" / "data-plane-providers.cbor");
  auto failed = run(unregister_content_root(root, {}, generation(), state_));
  ASSERT_FALSE(failed);
  // The withdrawal is not rolled back when the save fails: the caller gets the error, and the root
  // is out of the run.
  EXPECT_FALSE(registered_roots(*running).contains(root));
  // After a restart the old generation unregisters nothing.
  const std::uint64_t old = generation();
  stop_run();
  start_run();
  EXPECT_EQ(run(unregister_content_root(root, {}, old, state_)), false);
}

}  // namespace content_registration_test
}  // namespace ruded::app
