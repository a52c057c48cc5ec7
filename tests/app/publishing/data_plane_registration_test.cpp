/*
 * Drives spawn_data_plane_registration with a registration that records its jobs but first waits
 * on a gate the test holds, so a spawned task can be watched while it is parked. The `started`
 * counter shows that a task has reached the registration, and `jobs` that it got past the gate.
 * The tests take the reference counts of the shared parts of DataPlaneState before the spawn and
 * compare them while the task waits and after it ends, which shows when a job holds the parts and
 * when it lets them go. The work runs in the background, so its results are polled with a time
 * limit.
 */
#include "app/publishing/data_plane_registration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/backup/backup_app_fixture.hpp"
#include "native/async/async_mutex.hpp"

namespace ruded::app {
namespace {

using namespace std::chrono_literals;

// Keeps every job it is given; each registration first waits for `gate`.
class RecordingRegistration final : public DataPlaneRegistration {
 public:
  async::awaitable<void> register_data_plane_manifests(DataPlaneRegistrationJob job) override {
    {
      // This scope releases the mutex before the co_await below. If it were held while the task is
      // parked, the test could not read `started` and would block on the mutex.
      std::lock_guard lock(mutex);
      ++started;
    }
    // A task cancelled while it waits here does not reach the push_back, so `jobs` stays empty
    // although `started` was raised.
    auto open = co_await gate.lock();
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  }
  async::AsyncMutex gate;
  std::mutex mutex;
  int started = 0;
  std::vector<DataPlaneRegistrationJob> jobs;
};

// The reference counts of the nine shared parts.
std::vector<long> use_counts(const DataPlaneState& state) {
  // The order matters for reading failures: the "part i" printed by the first test is the position
  // in this list, so part 0 is operation_lock and part 8 is persistence_lock.
  return {state.operation_lock.use_count(),
          state.running.use_count(),
          state.generation.use_count(),
          state.registration_errors.use_count(),
          state.registration_lock.use_count(),
          state.registered_content.use_count(),
          state.registration_sequence.use_count(),
          state.provider_file.use_count(),
          state.persistence_lock.use_count()};
}

template <class Done>
bool eventually(Done done) {
  // Sleeps at most 500 times 10 ms, about five seconds. The condition is asked once more after the
  // loop, so one that comes true during the last sleep still counts; it must therefore be
  // repeatable.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class DataPlaneRegistrationTest : public ruded::testing::BackupAppTest {
 protected:
  manifests::SignedChapterManifest manifest() const {
    manifests::SignedChapterManifest signed_manifest;
    signed_manifest.kind = "chapter-manifest";
    signed_manifest.payload.title = "Chapter one";
    signed_manifest.payload.chapter_id[0] = 7;
    return signed_manifest;
  }
  const DataPlaneState& data_plane() { return *app().states().data_plane; }
};

TEST_F(DataPlaneRegistrationTest, TheTaskHoldsEveryPartAndTheMarkerItWasMadeUnder) {
  auto registration = std::make_shared<RecordingRegistration>();
  auto gate = registration->gate.try_lock();
  ASSERT_TRUE(gate.has_value());
  const auto before = use_counts(data_plane());
  data_plane().generation->store(4);

  spawn_data_plane_registration(app().background_tasks(), registration, data_plane(), 4, manifest());
  // The spawning command has returned; the task runs on and waits on its own.
  data_plane().generation->store(5);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(registration->mutex);
    return registration->started == 1;
  }));
  const auto during = use_counts(data_plane());
  // Exactly one more reference per part: the parked job holds one copy of the state, and the
  // spawning call has kept none of its own.
  for (std::size_t i = 0; i < during.size(); ++i) EXPECT_EQ(during[i], before[i] + 1) << "part " << i;

  gate->unlock();
  ASSERT_TRUE(eventually([&] { return app().background_tasks().size() == 0; }));
  std::lock_guard lock(registration->mutex);
  ASSERT_EQ(registration->jobs.size(), 1U);
  const DataPlaneRegistrationJob& job = registration->jobs.front();
  EXPECT_EQ(job.generation, 4U);  // the marker read when the job was made, not the current one
  // These compare the shared pointers themselves, so the job must refer to the same objects as the
  // application and not to equal copies.
  EXPECT_EQ(job.state.generation, data_plane().generation);
  EXPECT_EQ(job.state.persistence_lock, data_plane().persistence_lock);
  EXPECT_EQ(job.manifest, manifest());
}

TEST_F(DataPlaneRegistrationTest, ClosingTheTasksCancelsARegistrationAndReleasesItsParts) {
  auto registration = std::make_shared<RecordingRegistration>();
  auto gate = registration->gate.try_lock();
  ASSERT_TRUE(gate.has_value());
  const auto before = use_counts(data_plane());
  spawn_data_plane_registration(app().background_tasks(), registration, data_plane(), 0, manifest());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(registration->mutex);
    return registration->started == 1;
  }));

  // The gate stays locked to the end of this test, so the counts can fall back through
  // cancellation and not through normal completion.
  app().background_tasks().close();
  EXPECT_TRUE(eventually([&] { return use_counts(data_plane()) == before; }));
  // Later publications start nothing once the tasks are closed.
  spawn_data_plane_registration(app().background_tasks(), registration, data_plane(), 0, manifest());
  // There is no event to poll for when nothing should happen, so the test gives a wrongly started
  // task 50 ms to show itself.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(registration->mutex);
  EXPECT_EQ(registration->started, 1);
  EXPECT_TRUE(registration->jobs.empty());
  EXPECT_EQ(use_counts(data_plane()), before);
}

TEST_F(DataPlaneRegistrationTest, WithoutADataPlaneTheRegistrationDoesNothing) {
  const auto before = use_counts(data_plane());
  spawn_data_plane_registration(app().background_tasks(), no_data_plane_registration(), data_plane(), 0, manifest());
  EXPECT_TRUE(eventually([&] { return app().background_tasks().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return use_counts(data_plane()) == before; }));
}

}  // namespace
}  // namespace ruded::app
