/*
 * Starts the data plane, or just reports its status when one already runs. It takes the network
 * lock, requires an unlocked vault and loads the endpoint secret, then binds a run under
 * operation_lock and running, resets what belonged to the previous run and publishes the new one.
 * Restoring content is handed to a separate job after those two locks are released. A failure
 * before the reset leaves the generation and the previous run's records untouched.
 */
#include "app/data_plane/start_data_plane.hpp"

#include <system_error>

#include "app/data_plane/data_plane_status.hpp"
#include "app/data_plane/endpoint_key.hpp"
#include "app/data_plane/state_files.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/files/blocking_io.hpp"
#include "native/storage/local_blob_store.hpp"

namespace ruded::app {

namespace {

constexpr std::string_view kBlobDirectory = "blobs";

// A directory that already exists is not an error.
std::expected<void, std::string> create_data_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  return {};
}

}  // namespace

async::awaitable<std::expected<contract::DataPlaneStatus, std::string>> start_data_plane(
    DataPlaneStartInputs inputs, DataPlaneStartServices services) {
  using Failed = std::unexpected<std::string>;
  // Locks are taken in the order network, operation, running, and this one is held until the
  // status has been built.
  auto network = co_await inputs.reader_network.network_lock.lock();
  if (auto unlocked = require_device_vault_unlocked(inputs.device_vault); !unlocked) {
    co_return Failed(std::move(unlocked.error()));
  }
  // The author role: no seeding preferences, the fixed prefetch budget, no Wi-Fi monitor.
  const std::uint64_t cache_budget = kAuthorPrefetchCacheBudget;
  auto secret = co_await load_data_plane_endpoint_secret(inputs.key_store);
  if (!secret) co_return Failed(std::move(secret.error()));

  DataPlaneState& state = inputs.data_plane;
  {
    auto operation = co_await state.operation_lock->lock();
    auto running = co_await state.running->lock();
    // A second start skips the whole block, so it neither moves the generation nor spawns another
    // restore.
    if (!*running) {
      const std::filesystem::path directory = inputs.data_directory;
      // The lambda may capture by reference because this coroutine stays suspended, with its
      // locals alive, until the blocking call is done.
      if (auto made = co_await files::run_blocking_io([&]() { return create_data_directory(directory); }); !made) {
        co_return Failed(std::move(made.error()));
      }
      auto blob_store = std::make_shared<storage::LocalBlobStore>(directory / kBlobDirectory);
      auto provider_records = co_await load_provider_records(directory);
      if (!provider_records) co_return Failed(std::move(provider_records.error()));
      auto endpoint_key = data_plane::decode_endpoint_key(secret->view());
      if (!endpoint_key) co_return Failed(std::string(kInvalidEndpointKey));
      auto bound = co_await bind_data_endpoint(std::move(blob_store), std::make_shared<data_plane::NoKeyCapability>(),
                                               *endpoint_key, std::move(*provider_records), services.endpoint);
      if (!bound) co_return Failed(bound.error().display());

      // Nothing recorded for an earlier run belongs to this one.
      state.generation->fetch_add(1);
      {
        auto errors = co_await state.registration_errors->lock();
        errors->clear();
      }
      {
        auto content = co_await state.registered_content->lock();
        content->clear();
      }
      {
        auto file = co_await state.provider_file->lock();
        // Set before the run is published, so a save that sees the new run also finds its path.
        file->path = directory / kProviderRecordsFile;
      }
      *running = std::move(*bound);
      running.unlock();
      operation.unlock();

      DataPlaneRestoreJob job;
      job.data_directory = directory;
      job.state = state;
      job.generation = state.generation->load();
      job.storage_locks = inputs.content_storage;
      job.cache_budget = cache_budget;
      // With no spawner given, the run still starts but nothing is restored.
      if (services.spawn_restore) services.spawn_restore(std::move(job));
    }
  }
  secret->clear();
  co_return co_await data_plane_provider_snapshot(state);
}

}  // namespace ruded::app
