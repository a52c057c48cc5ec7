// A running data plane without a transport, for the registration and announcement tests:
// a data server over a map blob store, a provider state over a recording DHT client, the
// registration state and the announcement queue, installed in a DataPlaneState's running
// slot. A provider file path under a fresh directory is set when asked for.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/data_plane/running_data_plane.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/content_descriptor.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/mainline.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::data_plane_testing {

// Runs registration and announcement code against parts held in memory. start_run wires blobs_,
// key_, endpoint_id_ and a DHT client into one run and stores it in state_, which is where the
// code under test finds it. The reading helpers each lock a shared table on the runtime and return
// a copy, so expectations run with no lock held. stop_run moves the generation, so a number saved
// beforehand becomes stale. A test that wants another DHT client must set mainline_ before
// start_run.
inline Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

// A root whose bytes sort by `n` (big-endian in the last two bytes).
inline Bytes32 numbered(std::uint16_t n, std::uint8_t lead = 0x10) {
  // With n = 0x0102, byte 30 is 0x01 and byte 31 is 0x02. The non-zero default lead keeps
  // numbered(0) from being the all-zero id; ids with different leads sort by lead first.
  Bytes32 id{};
  id[0] = lead;
  id[30] = static_cast<std::uint8_t>(n >> 8);
  id[31] = static_cast<std::uint8_t>(n);
  return id;
}

// Records every announced target; answers with the failure set for it, after a delay.
class RecordingDht final : public data_plane::MainlineDhtClient {
 public:
  async::awaitable<Result<void>> announce_signed_peer(data_plane::DhtTarget target,
                                                      std::shared_ptr<const crypto::Ed25519SigningKey>) override {
    {
      // This lock ends before the wait below. Held across it, the mutex would let just one
      // announcement in at a time, max_in_flight_ could not pass 1, and the coroutine might resume
      // on a thread that does not own the lock.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
    }
    // With a zero delay nothing suspends here, so a test that wants announcements to overlap
    // reliably needs a positive delay.
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    --in_flight_;
    // The failure is looked up after the delay, so a fail() or succeed() call made during the wait
    // still decides this answer. The target was recorded on entry, so failed announcements appear
    // in targets() too.
    auto failure = failures_.find(target);
    if (failure != failures_.end()) co_return std::unexpected(NativeError::network(failure->second));
    co_return Result<void>{};
  }
  void fail(const Bytes32& root, std::string text) {
    std::lock_guard lock(mutex_);
    // Stored by DHT target because the announcing call never sees the root. A second call for the
    // same root replaces the text.
    failures_[data_plane::mainline_content_target(root)] = std::move(text);
  }
  void succeed(const Bytes32& root) {
    std::lock_guard lock(mutex_);
    failures_.erase(data_plane::mainline_content_target(root));
  }
  [[nodiscard]] std::vector<data_plane::DhtTarget> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  [[nodiscard]] int max_in_flight() const {
    std::lock_guard lock(mutex_);
    // The peak since construction; clear() does not lower it.
    return max_in_flight_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    // Forgets the recorded targets only; failures set by fail() stay in force.
    targets_.clear();
  }
  // Read without the mutex, so set it before any announcement can be running.
  std::chrono::milliseconds delay{0};

 private:
  mutable std::mutex mutex_;
  std::vector<data_plane::DhtTarget> targets_;
  std::map<data_plane::DhtTarget, std::string> failures_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

class DataPlaneRunTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::awaitable<T> task) {
    // Blocks the test thread until the task has finished, so do not call it from a coroutine on
    // this runtime, where it would tie up one of the two workers.
    return ruded::testing::run_sync(runtime_, std::move(task));
  }

  // Builds a run and puts it in the running slot; returns it.
  std::shared_ptr<RunningDataPlane> start_run() {
    auto running = std::make_shared<RunningDataPlane>();
    running->endpoint_id = endpoint_id_;
    running->server = data_plane::data_plane_limits(blobs_);
    auto signer = std::make_shared<const crypto::Ed25519SigningKey>(key_.view());
    // The local pointer is what gets moved into the provider state, so the fixture keeps its own
    // reference and a test can still inspect dht_ afterwards.
    std::shared_ptr<data_plane::MainlineDhtClient> dht = mainline_;
    if (!dht) dht = dht_;
    running->provider_state = data_plane::new_provider_state(std::move(dht), endpoint_id_, signer, {}).value();
    auto registration = data_plane::new_registration_state();
    running->registered_roots = registration.registered_roots;
    running->registration_canceled = registration.registration_canceled;
    running->announcement_errors = std::make_shared<AnnouncementErrors>();
    // The run and receiver_ share this one queue, so what registration queues is what a task
    // reading from receiver_ gets. A later start_run replaces both members.
    queue_ = std::make_shared<AnnouncementQueue>(runtime_.executor(), kAnnouncementQueueCapacity);
    running->announcement_queue.emplace(queue_);
    receiver_ = std::make_shared<AnnouncementReceiver>(queue_);
    // The lambda captures nothing: its arguments are copied into the coroutine frame and live as
    // long as the coroutine does. The copied state shares its cells by pointer, so the write shows
    // in state_.
    run([](DataPlaneState state, std::shared_ptr<RunningDataPlane> next) -> async::awaitable<void> {
      auto slot = co_await state.running->lock();
      *slot = std::move(next);
    }(state_, running));
    return running;
  }

  // What a shutdown does to the state (without the transport): the generation moves and the
  // run leaves the slot.
  void stop_run() {
    // Moved before anything is emptied, so work holding the old number is already stale while the
    // tables are being cleared.
    state_.generation->fetch_add(1);
    run([](DataPlaneState state) -> async::awaitable<void> {
      {
        // The inner block releases this lock before the running slot is locked, so the two are not
        // held together.
        auto content = co_await state.registered_content->lock();
        content->clear();
      }
      auto slot = co_await state.running->lock();
      // Drops only the slot's reference; a test still holding the pointer from start_run keeps
      // that run alive. Registration errors are left in place.
      slot->reset();
    }(state_));
  }

  void use_provider_file(const std::filesystem::path& path) {
    run([](DataPlaneState state, std::filesystem::path file) -> async::awaitable<void> {
      auto slot = co_await state.provider_file->lock();
      slot->path = std::move(file);
    }(state_, path));
  }

  // A stored blob of `size` bytes derived from `seed`, and its descriptor under `root`.
  data_plane::ContentDescriptor add_blob(const Bytes32& root, std::uint8_t seed, std::size_t size = 64) {
    Bytes bytes(size);
    // Wraps at 256: with seed 1 the bytes go 1, 8, 15, and byte 37 is 260 - 256 = 4.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    // Hashed before the move below empties the buffer. The id depends on seed and size alone, so
    // the same pair under two roots names one blob.
    const Bytes32 id = crypto::sha256(bytes);
    blobs_->add(id, std::move(bytes));
    return data_plane::single_blob_descriptor(root, id, size).value();
  }

  std::set<Bytes32> registered_roots(const RunningDataPlane& running) {
    return run(
        [](std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> roots) -> async::awaitable<std::set<Bytes32>> {
          auto guard = co_await roots->lock();
          co_return *guard;
        }(running.registered_roots));
  }

  std::map<Bytes32, std::set<Bytes32>> authorized(const RunningDataPlane& running) {
    return run([](data_plane::DataServerContext server) -> async::awaitable<std::map<Bytes32, std::set<Bytes32>>> {
      auto guard = co_await server.authorized_blobs->lock();
      co_return *guard;
    }(running.server));
  }

  records::ProviderRecordStore provider_store(const RunningDataPlane& running) {
    return run([](data_plane::ProviderState provider) -> async::awaitable<records::ProviderRecordStore> {
      auto guard = co_await provider.provider_store->lock();
      co_return *guard;
    }(running.provider_state));
  }

  std::map<Bytes32, ContentRegistration> registered_content() {
    return run([](DataPlaneState state) -> async::awaitable<std::map<Bytes32, ContentRegistration>> {
      auto guard = co_await state.registered_content->lock();
      co_return *guard;
    }(state_));
  }

  std::map<Bytes32, std::string> registration_errors() {
    return run([](DataPlaneState state) -> async::awaitable<std::map<Bytes32, std::string>> {
      auto guard = co_await state.registration_errors->lock();
      co_return *guard;
    }(state_));
  }

  void set_registration_error(const Bytes32& key, std::string text) {
    run([](DataPlaneState state, Bytes32 at, std::string message) -> async::awaitable<void> {
      auto guard = co_await state.registration_errors->lock();
      (*guard)[at] = std::move(message);
    }(state_, key, std::move(text)));
  }

  std::uint64_t generation() const { return state_.generation->load(); }

  // Declared first so that it is destroyed last, after the queue and the other members that may
  // use its executor.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  DataPlaneState state_;
  std::shared_ptr<data_plane::testing::MapBlobStore> blobs_ = std::make_shared<data_plane::testing::MapBlobStore>();
  std::shared_ptr<RecordingDht> dht_ = std::make_shared<RecordingDht>();
  std::shared_ptr<data_plane::MainlineDhtClient> mainline_;  // used in place of dht_ when set
  crypto::SecretKey32 key_{filled(7)};
  // Computed from key_, which must therefore stay declared above it.
  Bytes32 endpoint_id_ = crypto::ed25519_public_key(key_.view());
  std::shared_ptr<AnnouncementQueue> queue_;
  std::shared_ptr<AnnouncementReceiver> receiver_;
  ruded::testing::TempDir dir_;
};

}  // namespace ruded::app::data_plane_testing
