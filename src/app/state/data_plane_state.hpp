// DataPlaneState: the peer data plane's managed state, one per process, built empty. Nine
// shared cells, in this order, so background tasks hold their own references:
//   operation_lock         held around every start and shutdown and around provider-evidence saves
//   running                the running data plane; empty while seeding is off
//   generation             bumped by every bind and every shutdown; background work started
//                          for an older generation stops acting
//   registration_errors    latest registration failure per 32-byte key; emptied by every
//                          bind, kept by a stop
//   registration_lock      serialises registration work on one content root
//   registered_content     content root -> registration; emptied by every bind and shutdown
//   registration_sequence  source of ContentRegistration::sequence
//   provider_file          where "data-plane-providers.cbor" is kept, set by a start
//   persistence_lock       held for the whole of every write of the providers file
// Lock order: ReaderNetworkState's network_lock, operation_lock, persistence_lock, running,
// then provider_file, registration_errors or the provider record store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/async/async_mutex.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app {

struct RunningDataPlane;  // defined by the data plane

struct ContentRegistration {
  std::vector<Bytes32> blob_ids;  // in descriptor order
  std::uint64_t sequence = 0;
  bool prefetched = false;  // from prefetched cache content rather than published content
};

struct ProviderFile {
  std::optional<std::filesystem::path> path;
  bool flag = false;
};

struct DataPlaneState {
  std::shared_ptr<async::AsyncMutex> operation_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<async::AsyncMutexCell<std::shared_ptr<RunningDataPlane>>> running =
      std::make_shared<async::AsyncMutexCell<std::shared_ptr<RunningDataPlane>>>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<async::AsyncMutexCell<std::map<Bytes32, std::string>>> registration_errors =
      std::make_shared<async::AsyncMutexCell<std::map<Bytes32, std::string>>>();
  std::shared_ptr<async::AsyncMutex> registration_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<async::AsyncMutexCell<std::map<Bytes32, ContentRegistration>>> registered_content =
      std::make_shared<async::AsyncMutexCell<std::map<Bytes32, ContentRegistration>>>();
  std::shared_ptr<std::atomic<std::uint64_t>> registration_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<async::AsyncMutexCell<ProviderFile>> provider_file =
      std::make_shared<async::AsyncMutexCell<ProviderFile>>();
  std::shared_ptr<async::AsyncMutex> persistence_lock = std::make_shared<async::AsyncMutex>();
};

}  // namespace ruded::app
