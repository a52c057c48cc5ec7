// The holder-announcement task against a recording DHT client: batch rotation, the eight in
// flight, the error table's texts and lines, queued roots, the skipped ticks and the stop.
#include "app/data_plane/announcement_tasks.hpp"

#include "data_plane_run_fixture.hpp"

#include <set>
#include <string>

#include "native/async/task_set.hpp"

namespace ruded::app {
namespace announcement_tasks_test {

using data_plane_testing::filled;
using data_plane_testing::numbered;
using namespace std::chrono_literals;

// Polls the predicate every 5 ms. The clock is read after the predicate, so even a zero limit
// gives it one try, and a false result means a check failed after the limit had passed. The
// calling thread merely sleeps in between, so the awaited work has to run on the runtime's
// threads.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Being a set, the result drops the order of the roots, which is needed because concurrent
// announcements reach the client in no fixed order.
std::set<data_plane::DhtTarget> targets_of(const std::vector<Bytes32>& roots) {
  std::set<data_plane::DhtTarget> targets;
  for (const auto& root : roots) targets.insert(data_plane::mainline_content_target(root));
  return targets;
}

// Both ends are included: range_of(0, 19) gives twenty roots.
std::vector<Bytes32> range_of(std::uint16_t first, std::uint16_t last) {
  std::vector<Bytes32> roots;
  for (std::uint16_t n = first; n <= last; ++n) roots.push_back(numbered(n));
  return roots;
}

// The first list is taken by value, so the caller's copy stays as it was. The order is kept, which
// matters where a batch is compared as a vector.
std::vector<Bytes32> joined_roots(std::vector<Bytes32> a, const std::vector<Bytes32>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With twenty roots and a count of 16, the cursor moves 0, 16, 12, because (16 + 16) mod 20 is 12.
// From 12 the batch takes the eight roots 12 to 19 and wraps to 0 to 7 for the other eight.
TEST(SelectHolderBatch, RotatesThroughTheRoots) {
  const auto roots = range_of(0, 19);
  struct Case {
    std::size_t cursor;
    std::size_t count;
    std::vector<Bytes32> batch;
  };
  const std::vector<Case> cases{
      {0, 16, range_of(0, 15)},
      {16, 16, joined_roots(range_of(16, 19), range_of(0, 11))},
      {12, 16, joined_roots(range_of(12, 19), range_of(0, 7))},
      {19, 1, range_of(19, 19)},
  };
  for (const auto& c : cases) EXPECT_EQ(select_holder_batch(roots, c.cursor, c.count), c.batch) << c.cursor;
  // The cursor lies past the end of an empty list, and the answer still has to be an empty batch.
  EXPECT_TRUE(select_holder_batch({}, 3, 0).empty());
}

class HolderTaskTest : public data_plane_testing::DataPlaneRunTest {
 protected:
  // Wires the task by hand to the same registered roots and error table that the test reads
  // through running_, so changes on either side are seen by the other.
  void start_task(HolderTaskTiming timing) {
    running_ = start_run();
    HolderTaskInputs inputs;
    inputs.provider_state = running_->provider_state;
    inputs.registered_roots = running_->registered_roots;
    inputs.announcement_errors = running_->announcement_errors;
    inputs.queue = receiver_;
    auto stop = std::make_shared<StopSignal>(runtime_.executor());
    // The sender gets its copy of the pointer before the next line moves it into the inputs; the
    // other way round it would hold null.
    running_->stop_signal.emplace(stop);
    inputs.stop = std::move(stop);
    // The starter is a temporary that is gone after this statement, while the work goes on in
    // tasks_ until the stop.
    MainlineHolderTask(timing).start(tasks_, std::move(inputs));
  }

  // The cell and the roots go in as parameters, which live in the coroutine frame, so the lambda
  // captures nothing. The guard is held to the end of the coroutine, so the task sees either none
  // of the new roots or the whole group.
  void add_roots(const std::vector<Bytes32>& roots) {
    run([](std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> cell,
           std::vector<Bytes32> more) -> async::awaitable<void> {
      auto guard = co_await cell->lock();
      guard->insert(more.begin(), more.end());
    }(running_->registered_roots, roots));
  }

  // running_ is null in a test that never called start_task, and resetting a sender that is
  // already gone changes nothing. The reset has to come before the wait: with a tick of one hour
  // the task would otherwise keep wait_all from returning.
  void TearDown() override {
    if (running_) running_->stop_signal.reset();  // dropping the sender fires it
    run(tasks_.wait_all());
  }

  std::shared_ptr<RunningDataPlane> running_;
  async::TaskSet tasks_{runtime_.executor()};
};

TEST_F(HolderTaskTest, TicksAnnounceBatchesOfSixteenInRotationEightAtATime) {
  // The delay makes the calls overlap, so the limit of eight can be reached. Sixteen roots then
  // take two rounds of about 30 ms, well inside the 400 ms tick.
  dht_->delay = 30ms;
  start_task({.tick = 400ms, .deadline = 5s});
  add_roots(range_of(0, 19));
  const std::vector<std::set<data_plane::DhtTarget>> expected{
      targets_of(range_of(0, 15)),
      targets_of(joined_roots(range_of(16, 19), range_of(0, 11))),
      targets_of(joined_roots(range_of(12, 19), range_of(0, 7))),
  };
  // The first tick may have come before the roots: skip empty ticks by counting from the
  // first announcement.
  ASSERT_TRUE(eventually([&] { return dht_->targets().size() >= 48; }));
  // A snapshot, since the task keeps announcing while the slices below are compared.
  const auto targets = dht_->targets();
  for (std::size_t tick = 0; tick < expected.size(); ++tick) {
    // Cuts the calls into sixteens: tick 1 is calls 16 to 31. This works because one batch ends
    // before the next begins; inside a slice the order is free, hence the sets.
    const std::set<data_plane::DhtTarget> got(targets.begin() + static_cast<long>(16 * tick),
                                              targets.begin() + static_cast<long>(16 * (tick + 1)));
    EXPECT_EQ(got, expected[tick]) << "tick " << tick;
  }
  // Equality checks both sides: never more than eight at once, and not fewer at the peak either.
  EXPECT_EQ(dht_->max_in_flight(), 8);
  EXPECT_EQ(running_->announcement_errors->lowest(), std::nullopt);
}

TEST_F(HolderTaskTest, FailuresAreKeptPerRootPrintedOnChangeAndClearedBySuccess) {
  const Bytes32 low = filled(0x01);
  const Bytes32 high = filled(0x02);
  dht_->fail(low, "boom");
  dht_->fail(high, "bang");
  ::testing::internal::CaptureStderr();
  start_task({.tick = 150ms, .deadline = 5s});
  add_roots({low, high});
  // Two roots for three ticks make six calls. The repeats are what shows further down that an
  // unchanged text is not printed again.
  ASSERT_TRUE(eventually([&] { return dht_->targets().size() >= 6; }));  // three ticks
  EXPECT_EQ(running_->announcement_errors->of(low), "Mainline announcement failed: network error: boom");
  EXPECT_EQ(running_->announcement_errors->lowest(), "Mainline announcement failed: network error: boom");
  dht_->fail(low, "other");
  const auto seen = dht_->targets().size();
  // A batch holds both roots, so four more calls include at least one for the low root under its
  // new text.
  ASSERT_TRUE(eventually([&] { return dht_->targets().size() >= seen + 4; }));
  dht_->succeed(low);
  ASSERT_TRUE(eventually([&] { return !running_->announcement_errors->of(low); }));
  // With the low root cleared by its success, the lowest entry is now the high root's, which was
  // there all along.
  EXPECT_EQ(running_->announcement_errors->lowest(), "Mainline announcement failed: network error: bang");
  // The task is stopped and awaited before the capture is read, so no line can still be on its
  // way.
  running_->stop_signal.reset();
  run(tasks_.wait_all());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const auto count = [&lines](const std::string& text) {
    std::size_t found = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++found;
    return found;
  };
  // The words appear twice because the printed prefix and the stored text begin alike. Each text
  // failed in several ticks or for several calls, yet one line per root and change is expected.
  EXPECT_EQ(count("data-plane Mainline announcement failed: Mainline announcement failed: network error: boom\n"), 1U);
  EXPECT_EQ(count("data-plane Mainline announcement failed: Mainline announcement failed: network error: other\n"), 1U);
  EXPECT_EQ(count("data-plane Mainline announcement failed: Mainline announcement failed: network error: bang\n"), 1U);
}

TEST_F(HolderTaskTest, AnAnnouncementPastItsDeadlineIsATimeOut) {
  dht_->delay = 3s;
  // The call takes 3 s against a deadline of 1 s. The one-hour tick leaves the first tick and the
  // queue as the ways to start it.
  start_task({.tick = 1h, .deadline = 1s});
  const Bytes32 root = filled(0x05);
  add_roots({root});
  // The first tick may have run before the root was added; the queue makes sure that it is
  // announced.
  queue_mainline_announcement(*running_, root);
  ASSERT_TRUE(eventually([&] { return running_->announcement_errors->of(root).has_value(); }));
  EXPECT_EQ(running_->announcement_errors->of(root), "Mainline announcement timed out after 1 seconds");
  // No own record was issued for it.
  EXPECT_TRUE(provider_store(*running_).records.empty());
}

TEST_F(HolderTaskTest, QueuedRootsAreAnnouncedBetweenTicksWhileStillRegistered) {
  start_task({.tick = 1h, .deadline = 5s});
  const Bytes32 kept = filled(0x10);
  const Bytes32 dropped = filled(0x11);
  add_roots({kept});
  // The first tick (at once, nothing registered then or only `kept`) may announce `kept`.
  ASSERT_TRUE(eventually([&] { return receiver_->size() == 0; }));
  // Gives an announcement from the first tick time to finish, so that clear() below removes it and
  // the later count starts from nothing.
  std::this_thread::sleep_for(50ms);
  dht_->clear();
  // Offered ahead of the registered root, so it has had its turn by the time the other one is
  // announced.
  queue_mainline_announcement(*running_, dropped);  // never registered
  queue_mainline_announcement(*running_, kept);
  ASSERT_TRUE(eventually([&] { return dht_->targets().size() >= 1; }));
  // Leaves time for a wrong second announcement to show up before the exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dht_->targets(), std::vector<data_plane::DhtTarget>{data_plane::mainline_content_target(kept)});
  EXPECT_FALSE(running_->announcement_errors->of(dropped));
  // Its own record and local evidence came with it.
  const auto store = provider_store(*running_);
  EXPECT_TRUE(store.records.at(kept).contains(endpoint_id_));
  EXPECT_TRUE(store.verified_holders.at(kept).contains(endpoint_id_));
}

TEST_F(HolderTaskTest, ATickMissedByALongBatchIsSkipped) {
  dht_->delay = 900ms;
  start_task({.tick = 400ms, .deadline = 5s});
  const Bytes32 root = filled(0x20);
  add_roots({root});
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::size_t seen = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = dht_->targets().size();
        // A start is timed when the poll first sees the call, so it can be a few milliseconds
        // late.
        for (; seen < now; ++seen) starts.push_back(std::chrono::steady_clock::now());
        return starts.size() >= 3;
      },
      20s));
  // A batch of 0.9 s from a grid point: the grid's next point ahead is 1.2 s after it,
  // never at once when it ends.
  EXPECT_GE(starts[2] - starts[1], 1100ms);
}

TEST_F(HolderTaskTest, TheStopEndsTheTask) {
  start_task({.tick = 1h, .deadline = 5s});
  std::this_thread::sleep_for(20ms);
  // Fires the signal outright, where the other tests drop the sender. With a one-hour tick,
  // nothing else would end the wait soon.
  running_->stop_signal->fire();
  run(tasks_.wait_all());
  EXPECT_EQ(tasks_.size(), 0U);
}

TEST_F(HolderTaskTest, KeyProviderFailuresAreLinesOnStandardError) {
  auto running = start_run();
  // One sweep directly: a failing and a succeeding entry.
  data_plane::KeyProviderEntry failing{filled(1), filled(2)};
  data_plane::KeyProviderEntry fine{filled(3), filled(4)};
  ::testing::internal::CaptureStderr();
  struct FailingKeyDht final : data_plane::MainlineDhtClient {
    data_plane::DhtTarget bad;
    async::awaitable<Result<void>> announce_signed_peer(data_plane::DhtTarget target,
                                                        std::shared_ptr<const crypto::Ed25519SigningKey>) override {
      // Fails one chosen target and lets the others succeed, so a sweep shows both outcomes.
      if (target == bad) co_return std::unexpected(NativeError::network("refused"));
      co_return Result<void>{};
    }
  };
  auto dht = std::make_shared<FailingKeyDht>();
  dht->bad = data_plane::mainline_key_target(failing);
  // A copy of the state, so the replaced client serves this sweep and the run keeps its own.
  auto provider = running->provider_state;
  provider.dht = dht;
  // The failing entry comes first. Comparing the whole captured output shows that it gives one
  // line and that the succeeding entry gives none.
  run(run_key_provider_announcements(provider, {failing, fine}, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "data-plane Mainline key-provider announcement failed: network error: refused\n");
}

}  // namespace announcement_tasks_test
}  // namespace ruded::app
