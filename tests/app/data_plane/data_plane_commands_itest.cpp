// The data plane's start, stop and status on loopback, as the page's commands drive them: what
// a start leaves (key, directory, run, generation, maps, the restore job), a start while
// running, the stop's outcomes and their wording, the status's seeding list and errors, and
// the stop before a backup restore.
#include "app/data_plane/start_data_plane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/data_plane/data_plane_restore.hpp"
#include "app/data_plane/data_plane_shutdown.hpp"
#include "app/data_plane/data_plane_status.hpp"
#include "app/data_plane/endpoint_key.hpp"
#include "app/data_plane/mainline_dht_factory.hpp"
#include "app/data_plane/state_files.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/async/runtime.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "native/records/json_record.hpp"
#include "no_dht.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace data_plane_commands_itest {

namespace fs = std::filesystem;
using boost::asio::ip::udp;

// Fills the id with lead, then puts n big-endian in the last two bytes: numbered(1000, 0x70) is
// thirty bytes of 0x70 followed by 0x03 0xe8. Ids with one lead therefore sort in the order of n,
// which the seeding and error checks count on, and different leads keep roots, holders and error
// keys apart.
Bytes32 numbered(std::uint16_t n, std::uint8_t lead = 0x10) {
  Bytes32 id{};
  id.fill(lead);
  id[30] = static_cast<std::uint8_t>(n >> 8);
  id[31] = static_cast<std::uint8_t>(n);
  return id;
}

using data_plane_testing::NoDhtFactory;

// Gives each test its own temporary directory, in-memory key store, device vault and data plane
// state, so the generation starts at 0. The commands are coroutines, and the helpers drive each
// one to its end on runtime_ before they return, so a test body reads as a plain sequence. The
// vault starts without a session: call unlock() before a start that should succeed. A start's
// restore job is only collected in jobs_; a test that wants the restore's effects runs the job
// itself.
class DataPlaneCommandsTest : public ::testing::Test {
 protected:
  DataPlaneCommandsTest() {
    services_.endpoint.dht = dht_;
    // Port 0 lets the system pick a free port for each start, so tests running side by side do not
    // compete for one.
    services_.endpoint.endpoint_options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    services_.endpoint.endpoint_options.ipv6.reset();
    // Takes the place of launching the restore. A job left running in the background could change
    // the error map or the store while a test checks them. jobs_ has no lock, so it is read only
    // after the start that fills it has returned.
    services_.spawn_restore = [this](DataPlaneRestoreJob job) { jobs_.push_back(std::move(job)); };
  }
  // The destructor's body runs while the members still exist, so runtime_ can still drive this
  // stop when a test ends, or fails early, with a run up. The outcome is dropped: a failed save
  // here fails no test.
  ~DataPlaneCommandsTest() override { (void)run(stop_running_data_plane(state_)); }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }

  void unlock() {
    // The coroutine takes what it needs as parameters, which are kept in its own frame, and
    // captures nothing; captures would live in the closure object and be valid only as long as
    // that is. The other helpers follow the same pattern.
    run([](DeviceVault& vault) -> async::awaitable<void> {
      auto writers = co_await vault.lock_writers();
      vault.replace_session(writers, crypto::SecureString("device secret"));
    }(vault_));
  }

  // Builds the inputs anew for each call but passes services_ as it stands, so a test can change
  // the endpoint options or the DHT factory between two starts and the next start uses them.
  std::expected<contract::DataPlaneStatus, std::string> start() {
    DataPlaneStartInputs inputs{data(), state_, reader_network_, storage_, vault_, keys_};
    return run(start_data_plane(std::move(inputs), services_));
  }

  // The stop as the page's command gives it, with the reader network; the destructor uses the
  // narrower stop that takes the state alone.
  contract::DataPlaneStopResult stop() { return run(stop_data_plane(state_, reader_network_)); }
  contract::DataPlaneStatus status() { return run(data_plane_provider_snapshot(state_)); }

  // Writes straight into the state's map, with no registration behind it. A second text for the
  // same key replaces the first.
  void record_error(const Bytes32& key, std::string text) {
    run([](DataPlaneState& state, Bytes32 k, std::string t) -> async::awaitable<void> {
      auto errors = co_await state.registration_errors->lock();
      (*errors)[k] = std::move(t);
    }(state_, key, std::move(text)));
  }
  std::size_t registration_error_count() {
    return run([](DataPlaneState& state) -> async::awaitable<std::size_t> {
      auto errors = co_await state.registration_errors->lock();
      co_return errors->size();
    }(state_));
  }
  void register_content(const Bytes32& root) {
    run([](DataPlaneState& state, Bytes32 r) -> async::awaitable<void> {
      // An empty registration is enough, because the tests only count the entries to see whether a
      // start or stop cleared them.
      auto content = co_await state.registered_content->lock();
      (*content)[r] = ContentRegistration{};
    }(state_, root));
  }
  // Returns a copy made under the lock, so a test can look through it at leisure while the state
  // stays free for other commands.
  std::map<Bytes32, std::string> registration_errors() {
    return run([](DataPlaneState& state) -> async::awaitable<std::map<Bytes32, std::string>> {
      auto errors = co_await state.registration_errors->lock();
      co_return *errors;
    }(state_));
  }
  std::size_t registered_content_count() {
    return run([](DataPlaneState& state) -> async::awaitable<std::size_t> {
      auto content = co_await state.registered_content->lock();
      co_return content->size();
    }(state_));
  }
  // Changes the live provider store of the run.
  template <class F>
  void with_store(F change) {
    // Needs a run: the running slot is dereferenced without a check. Its lock is held until the
    // change is done, so the run cannot be swapped out between finding its store and changing it.
    // The change runs with both locks held and should touch only the store, not call a command
    // that waits for the same locks.
    run([](DataPlaneState& state, F f) -> async::awaitable<void> {
      auto running = co_await state.running->lock();
      auto store = co_await (*running)->provider_state.provider_store->lock();
      f(*store);
    }(state_, std::move(change)));
  }
  // Redirects where the current run saves its provider records. A new start sets the path again,
  // so call this after the start it is meant for.
  void set_provider_path(fs::path path) {
    run([](DataPlaneState& state, fs::path p) -> async::awaitable<void> {
      auto file = co_await state.provider_file->lock();
      file->path = std::move(p);
    }(state_, std::move(path)));
  }

  [[nodiscard]] fs::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] std::uint64_t generation() const { return state_.generation->load(); }

  // Declared first and so destroyed last: the state, the services and the DHT factory are gone
  // before the executor they may use. Two workers also let two starts really overlap.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  ruded::testing::TempDir dir_;
  MemoryKeyStore keys_;
  DeviceVault vault_{false};
  DataPlaneState state_;
  ReaderNetworkState reader_network_;
  ContentStorageState storage_;
  // Shared with services_, so a test can read from created how many times a start went as far as
  // making a DHT.
  std::shared_ptr<NoDhtFactory> dht_ = std::make_shared<NoDhtFactory>();
  DataPlaneStartServices services_;
  std::vector<DataPlaneRestoreJob> jobs_;
};

TEST_F(DataPlaneCommandsTest, StatusAndStopWhileStopped) {
  record_error(numbered(1), "kept from an earlier run");
  register_content(numbered(2));
  // The recorded error is in the map, yet lastRegistrationError is null: a stopped data plane does
  // not report it.
  EXPECT_EQ(records::to_json_text(status()),
            R"({"enabled":true,"running":false,"endpointId":null,"lastAnnouncementError":null,)"
            R"("lastRegistrationError":null,"seeding":[]})");
  // The checks compare with this value, so they test the step of one per stop and not an absolute
  // count.
  const auto before = generation();
  // Twice: each stop is clean, saves nothing and raises the generation again.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(records::to_json_text(stop()), R"({"stopped":false,"warning":null})");
    EXPECT_EQ(generation(), before + static_cast<std::uint64_t>(i));
  }
  // A stop clears the registered content but keeps the registration errors; a start, as the next
  // test shows, clears both.
  EXPECT_EQ(registered_content_count(), 0U);
  EXPECT_EQ(registration_error_count(), 1U);
  EXPECT_FALSE(fs::exists(data() / kProviderRecordsFile));
}

TEST_F(DataPlaneCommandsTest, StartRunsOnceStopSavesAndRestartKeepsTheEndpoint) {
  unlock();
  // Leftovers put in before the start, so that the zero counts after it show that the start
  // cleared them.
  record_error(numbered(1), "from before the start");
  register_content(numbered(2));
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  ASSERT_TRUE(started->endpoint_id);
  EXPECT_TRUE(encoding::is_lower_hex64(*started->endpoint_id));
  EXPECT_TRUE(started->seeding.empty());
  EXPECT_FALSE(started->last_registration_error);
  EXPECT_TRUE(keys_.get(kDataPlaneEndpointEntry));
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(registration_error_count(), 0U);
  EXPECT_EQ(registered_content_count(), 0U);
  ASSERT_EQ(jobs_.size(), 1U);
  // The job carries the generation of the run it was made for, which later lets a restore tell
  // that its run is over.
  EXPECT_EQ(jobs_[0].generation, 1U);
  EXPECT_EQ(jobs_[0].cache_budget, kAuthorPrefetchCacheBudget);
  EXPECT_EQ(jobs_[0].data_directory, data());

  // A start while running answers the same run and starts nothing.
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->endpoint_id, started->endpoint_id);
  EXPECT_EQ(jobs_.size(), 1U);
  EXPECT_EQ(dht_->created, 1);
  EXPECT_EQ(generation(), 1U);

  // A failure recorded during the run survives its stop.
  record_error(numbered(3), "during the run");
  EXPECT_EQ(records::to_json_text(stop()), R"({"stopped":true,"warning":null})");
  // Starts and stops each add one: 1 after the first start, 2 after this stop, 3 after the restart
  // below. The repeated start added nothing.
  EXPECT_EQ(generation(), 2U);
  EXPECT_FALSE(status().running);
  EXPECT_EQ(registration_error_count(), 1U);
  const std::string saved = ruded::testing::read_file(data() / kProviderRecordsFile);
  // Nothing was recorded in this run, so the saved file must be, byte for byte, the canonical
  // encoding of an empty store.
  EXPECT_EQ(saved, std::string(as_text(records::to_canonical_cbor(records::ProviderRecordStore{}).value())));

  auto restarted = start();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->endpoint_id, started->endpoint_id);
  EXPECT_EQ(generation(), 3U);
  EXPECT_EQ(jobs_.back().generation, 3U);
  // One write over two starts: the restart read the key stored by the first, which is why the
  // endpoint id is the same.
  EXPECT_EQ(keys_.write_count(), 1U);
}

TEST_F(DataPlaneCommandsTest, StartRefusalsLeaveTheStateAsItWas) {
  // Locked device vault: no key store access, no files.
  auto locked = start();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Unlock your device vault first.");
  EXPECT_FALSE(keys_.get(kDataPlaneEndpointEntry));
  EXPECT_FALSE(fs::exists(data()));

  unlock();
  // Makes the key store's reads fail with this text until it is cleared below; the refusal must
  // carry the text after its own advice.
  keys_.fail_read("the keyring is locked");
  auto keyring = start();
  ASSERT_FALSE(keyring);
  EXPECT_EQ(keyring.error(), "Unlock your system keyring and try again: the keyring is locked");
  keys_.fail_read(std::nullopt);

  // The endpoint's port is taken: the bind fails and nothing changes.
  boost::asio::io_context io;
  // Stays open to the end of the test, so the port remains taken while the start tries to bind it.
  udp::socket holder(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  services_.endpoint.endpoint_options.ipv4 = holder.local_endpoint();
  auto bound = start();
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().starts_with("network error: ")) << bound.error();
  // Three refused starts and still 0: the generation rises only for a start that succeeds, and no
  // restore job was made either.
  EXPECT_EQ(generation(), 0U);
  EXPECT_FALSE(status().running);
  EXPECT_TRUE(jobs_.empty());
  EXPECT_EQ(records::to_json_text(stop()), R"({"stopped":false,"warning":null})");

  // Back to a port the system picks. The same state now starts, so the refusals left behind
  // nothing that blocks a later start.
  services_.endpoint.endpoint_options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  EXPECT_TRUE(start());
}

TEST_F(DataPlaneCommandsTest, AnUnusableProvidersFileIsDeletedAndTheRunStartsEmpty) {
  unlock();
  fs::create_directories(data());
  // 5 MiB is over the 4 MiB limit on this file, so it is refused for its size whatever it
  // contains.
  ruded::testing::write_file(data() / kProviderRecordsFile, std::string(5 * 1024 * 1024, '\0'));
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(fs::exists(data() / kProviderRecordsFile));
  // Looks at the store the run really uses: the missing file alone would not show that the start
  // went on with an empty one.
  with_store([](records::ProviderRecordStore& store) {
    EXPECT_TRUE(store.records.empty());
    EXPECT_TRUE(store.verified_holders.empty());
  });
}

TEST_F(DataPlaneCommandsTest, StatusListsFreshHoldersAndTheLowestErrors) {
  unlock();
  ASSERT_TRUE(start());
  // One reading of the clock for all the evidence, so every fresh holder has the same time and the
  // stale one is measured from it.
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  with_store([&](records::ProviderRecordStore& store) {
    // Roots 0..69 with one fresh holder; root 0 gets 4 in all, root 1 gets 5.
    for (std::uint16_t root = 0; root < 70; ++root) {
      // A failed ASSERT here leaves only the lambda, not the test; the checks on the status below
      // would then fail too.
      ASSERT_TRUE(data_plane::record_verified_holder(store, numbered(root), numbered(1000, 0x70), now, now));
    }
    // Root 0 gets holders 1 to 3, so 1 + 3 = 4, one below the threshold; root 1 gets holders 1 to
    // 4, so 1 + 4 = 5, exactly on it.
    for (std::uint16_t holder = 1; holder < 5; ++holder) {
      if (holder < 4) {
        ASSERT_TRUE(data_plane::record_verified_holder(store, numbered(0), numbered(holder, 0x71), now, now));
      }
      ASSERT_TRUE(data_plane::record_verified_holder(store, numbered(1), numbered(holder, 0x72), now, now));
    }
    // Provider records only: not listed. A stale holder: neither counted nor kept.
    store.records[numbered(0, 0x01)][numbered(9, 0x73)] =
        data_plane::new_provider_record(numbered(0, 0x01), numbered(9, 0x73), 1, now, 3600).value();
    // One second past the evidence window, and written into the map directly. Counted, it would
    // give root 1 six holders instead of five.
    store.verified_holders[numbered(1)][numbered(9, 0x74)] = now - data_plane::kHolderEvidenceWindowSeconds - 1;
  });
  // The higher key is recorded first, so the expected answer depends on the order of the keys and
  // not on which error came first or last.
  record_error(numbered(7), "later key");
  record_error(numbered(5), "lower key");

  const auto shown = status();
  ASSERT_EQ(shown.seeding.size(), kMaxSeedingStatuses);
  // The root that has only a provider record starts with 0x01 and would sort before numbered(0),
  // so this also shows that it is left out. The 70 roots are cut to the first 64, which makes
  // numbered(63) the last.
  EXPECT_EQ(shown.seeding.front().content_root, encoding::hex_encode(numbered(0)));
  EXPECT_EQ(shown.seeding.back().content_root, encoding::hex_encode(numbered(63)));
  struct Row {
    std::uint64_t count;
    bool well_seeded;
  };
  const std::vector<Row> expected = {{4, false}, {5, true}, {1, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown.seeding[i].verified_holder_count, expected[i].count);
    EXPECT_EQ(shown.seeding[i].well_seeded, expected[i].well_seeded);
    EXPECT_EQ(shown.seeding[i].well_seeded_threshold, 5U);
  }
  EXPECT_EQ(shown.last_registration_error, "lower key");
  EXPECT_FALSE(shown.last_announcement_error);
  EXPECT_EQ(records::to_json_text(shown.seeding[1]),
            R"({"contentRoot":")" + encoding::hex_encode(numbered(1)) +
                R"(","verifiedHolderCount":5,"wellSeededThreshold":5,"wellSeeded":true})");
  // The status pruned the live store.
  with_store([&](records::ProviderRecordStore& store) {
    EXPECT_FALSE(store.verified_holders[numbered(1)].contains(numbered(9, 0x74)));
  });
}

TEST_F(DataPlaneCommandsTest, AFailedSaveIsTheStopsWarningAndRefusesTheRestore) {
  struct Case {
    const char* name;
    bool restore;
  };
  // Both ways of stopping meet the same failed save. The stop command still succeeds and carries
  // the failure as a warning; the restore gets it as an error, so it does not go on to replace
  // state that was not saved.
  for (const Case& c : {Case{"stop command", false}, Case{"backup restore", true}}) {
    SCOPED_TRACE(c.name);
    unlock();
    ASSERT_TRUE(start());
    // The path's directory does not exist, so the write fails.
    set_provider_path(data() / "missing" / kProviderRecordsFile);
    const auto before = generation();
    std::string text;
    if (c.restore) {
      auto refused = run(data_plane_stop_for_restore().stop_data_plane_for_restore(state_, "Publisher Namespace recovery"));
      ASSERT_FALSE(refused);
      text = refused.error();
      EXPECT_TRUE(text.starts_with(
          "Publisher Namespace recovery could not stop the data plane before replacing persisted state: "))
          << text;
    } else {
      const auto stopped = stop();
      EXPECT_TRUE(stopped.stopped);
      ASSERT_TRUE(stopped.warning);
      text = *stopped.warning;
      EXPECT_TRUE(text.starts_with(kStopSaveFailedPrefix)) << text;
    }
    // The system's own reason must come through after the prefix, whichever caller words the
    // message.
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    // Stopped all the same.
    EXPECT_FALSE(status().running);
    // The generation rises although the save failed, so work tied to the ended run is stale either
    // way.
    EXPECT_EQ(generation(), before + 1);
  }
  // The restore's stop of a clean run goes on.
  ASSERT_TRUE(start());
  // The start before this set the provider path back to the data directory, so this save succeeds
  // and the restore is allowed.
  EXPECT_TRUE(run(data_plane_stop_for_restore().stop_data_plane_for_restore(state_, "Publisher Namespace recovery")));
  EXPECT_FALSE(status().running);
}

TEST_F(DataPlaneCommandsTest, SavesOnlyForTheRunTheyWereMadeFor) {
  unlock();
  ASSERT_TRUE(start());
  // Kept to play the part of a task that outlives its run and asks for a save later.
  const std::uint64_t first = generation();
  // Current run: written, true.
  EXPECT_EQ(run(save_provider_evidence(first, state_)).value(), true);
  ASSERT_TRUE(fs::exists(data() / kProviderRecordsFile));
  // Removed here, and again after the stop, which saves a file of its own. Otherwise the later
  // check for a missing file would find one that the stale save did not write.
  fs::remove(data() / kProviderRecordsFile);
  // An older generation after a stop and a new start: false, nothing written.
  (void)stop();
  fs::remove(data() / kProviderRecordsFile);
  ASSERT_TRUE(start());
  EXPECT_EQ(run(save_provider_evidence(first, state_)).value(), false);
  EXPECT_FALSE(fs::exists(data() / kProviderRecordsFile));
  // The monitor's shutdown with a stale generation leaves the newer run alone.
  EXPECT_EQ(run(shutdown_data_plane(first, state_)), ShutdownOutcome{});
  EXPECT_TRUE(status().running);
  // No path: nothing written, true.
  run([](DataPlaneState& state) -> async::awaitable<void> {
    auto file = co_await state.provider_file->lock();
    file->path.reset();
  }(state_));
  EXPECT_EQ(run(save_provider_evidence(generation(), state_)).value(), true);
  EXPECT_FALSE(fs::exists(data() / kProviderRecordsFile));
}


TEST_F(DataPlaneCommandsTest, TheRestoreAppliesEvidenceAndKeepsEachSkipUnderItsKey) {
  unlock();
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  const Bytes32 root = numbered(40);
  records::PendingPrefetchEvidence evidence;
  // Both times lie inside the evidence window, so the root should end with two verified holders.
  // The file is written before the start, as if left from an earlier session.
  evidence.observations[root][numbered(1, 0x50)] = now;
  evidence.observations[root][numbered(2, 0x50)] = now - 60;
  const fs::path manifests_dir = data() / "manifests";
  fs::create_directories(manifests_dir);
  const std::string evidence_bytes(as_text(records::to_canonical_cbor(evidence).value()));
  ruded::testing::write_file(data() / kPrefetchEvidenceFile, evidence_bytes);
  const Bytes32 damaged = numbered(41);
  // The name is a well-formed hash but the content does not decode, so the skip can still be filed
  // under that hash.
  ruded::testing::write_file(manifests_dir / (encoding::hex_encode(damaged) + ".cbor"), "damaged");

  ASSERT_TRUE(start());
  ASSERT_EQ(jobs_.size(), 1U);
  // Runs the collected job to its end, so the status and errors below are read after the restore
  // is complete.
  run(restore_data_plane(jobs_[0]));

  const auto shown = status();
  ASSERT_EQ(shown.seeding.size(), 1U);
  EXPECT_EQ(shown.seeding[0].content_root, encoding::hex_encode(root));
  EXPECT_EQ(shown.seeding[0].verified_holder_count, 2U);
  // The evidence file stays; the damaged manifest's skip is kept under its hash, and the cache
  // restoration, which needs every manifest, is skipped with that text under the zero key.
  EXPECT_EQ(ruded::testing::read_file(data() / kPrefetchEvidenceFile), evidence_bytes);
  const auto errors = registration_errors();
  ASSERT_EQ(errors.size(), 2U);
  const std::string skip = "manifests/" + encoding::hex_encode(damaged) + ".cbor: ";
  ASSERT_TRUE(errors.contains(damaged));
  EXPECT_TRUE(errors.at(damaged).starts_with("Data-plane manifest load skipped: " + skip)) << errors.at(damaged);
  ASSERT_TRUE(errors.contains(Bytes32{}));
  EXPECT_TRUE(errors.at(Bytes32{}).starts_with("Prefetch cache restoration skipped: " + skip)) << errors.at(Bytes32{});
  EXPECT_EQ(shown.last_registration_error, errors.at(Bytes32{}));

  // A restore made for an earlier run records nothing for the new one.
  (void)stop();
  ASSERT_TRUE(start());
  EXPECT_TRUE(registration_errors().empty());
  // The job still carries generation 1, while the start, stop and start have brought the state to
  // 3. The new start emptied the errors, so an entry here could only come from this stale job.
  run(restore_data_plane(jobs_[0]));
  EXPECT_TRUE(registration_errors().empty());
}


TEST_F(DataPlaneCommandsTest, OurDhtClientRunsWithTheRunAndEndsWithIt) {
  // No bootstrap node: the client and its address-record task run on loopback only.
  data_plane::dht::DhtClientOptions options;
  // With no bootstrap nodes the client has nobody outside to contact, so the test does not depend
  // on the network.
  options.bootstrap.clear();
  options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  options.ipv6.reset();
  services_.endpoint.dht = std::make_shared<DhtClientFactory>(runtime_.executor(), options);
  unlock();
  // The second round shows that the first stop ended its client fully enough for the same factory
  // and state to start again.
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // Counts the tasks under the running lock, while the run is surely there; after the stop the
    // slot could not be dereferenced.
    const std::size_t tasks = run([](DataPlaneState& state) -> async::awaitable<std::size_t> {
      auto running = co_await state.running->lock();
      co_return (*running)->holder_task->size();
    }(state_));
    EXPECT_EQ(tasks, 1U);  // the address record (no holder task in this set-up)
    EXPECT_EQ(records::to_json_text(stop()), R"({"stopped":true,"warning":null})");
  }
}


TEST_F(DataPlaneCommandsTest, TwoStartsAtOnceBindOneRun) {
  unlock();
  // This coroutine reaches the fixture through the closure's captured this, so start_task must
  // outlive both starts.
  const auto start_task = [this]() -> async::awaitable<std::expected<contract::DataPlaneStatus, std::string>> {
    DataPlaneStartInputs inputs{data(), state_, reader_network_, storage_, vault_, keys_};
    co_return co_await start_data_plane(std::move(inputs), services_);
  };
  // Both starts are launched before either is waited for. Whichever order they take, the later one
  // must answer with the run of the earlier.
  auto first = boost::asio::co_spawn(runtime_.executor(), start_task(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), start_task(), boost::asio::use_future);
  // Both futures are waited for before any ASSERT: leaving the test early would destroy start_task
  // while the other start may still be using it.
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->endpoint_id, b->endpoint_id);
  EXPECT_EQ(dht_->created, 1);
  EXPECT_EQ(jobs_.size(), 1U);
  EXPECT_EQ(generation(), 1U);
}

}  // namespace data_plane_commands_itest
}  // namespace ruded::app
