// DataServerContext: the state one data server shares between its protocol handler, every
// connection it serves and every stream task. Each member is a shared handle, so a copy of
// the context is a handle onto the same state. Built by data_plane_limits (data_server.hpp);
// nothing of it outlives the server or is persisted.
//
//   blob_store            where served blobs are read (get_limited)
//   key_capability        answers key probes; NoKeyCapability unless replaced
//   authorized_blobs      content root -> blob IDs that may be served under it
//   blob_cache            verified blobs in memory, at most 128 MiB after each insertion
//   blob_loads            (blob ID, size) -> the single-flight load of that blob
//   blob_admission        128 MiB of permits; a load holds 64 MiB, so two read at a time
//   response_admission    128 MiB of permits; a request holds its response budget
//   stream_admission      256 streams served at once, over all connections
//   connection_admission  256 connections served at once
//   peer_connections      the connections served, per remote endpoint ID and per source
//                         (served_connections.hpp)
//   pending_streams       served streams whose request has not been read yet, oldest first
//
// Each map has its own mutex, and no task holds two of them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "native/async/async_mutex.hpp"
#include "native/async/semaphore.hpp"
#include "native/data_plane/transport/served_connections.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/storage/blob_store.hpp"

namespace ruded::data_plane {

// Whether this endpoint can supply a chapter's key to a reader.
class KeyCapabilitySource {
 public:
  virtual ~KeyCapabilitySource() = default;
  [[nodiscard]] virtual async::awaitable<Result<bool>> probe_key(Bytes32 chapter_id, Bytes32 key_commitment) = 0;
};

// Holds no chapter keys: every probe is answered false at once.
class NoKeyCapability final : public KeyCapabilitySource {
 public:
  [[nodiscard]] async::awaitable<Result<bool>> probe_key(Bytes32 chapter_id, Bytes32 key_commitment) override;
};

// One single-flight load: the cell is set at most once with the verified bytes; the gate
// lets one initialiser run at a time.
struct BlobLoad {
  async::AsyncMutex gate;
  std::atomic<std::uint64_t> waiters{0};

  [[nodiscard]] storage::SharedBlob value() const {
    std::lock_guard lock(cell_mutex_);
    return cell_;
  }
  void set(storage::SharedBlob bytes) {
    std::lock_guard lock(cell_mutex_);
    if (!cell_) cell_ = std::move(bytes);
  }

 private:
  mutable std::mutex cell_mutex_;
  storage::SharedBlob cell_;
};

using BlobLoadKey = std::pair<Bytes32, std::uint64_t>;

struct DataServerContext {
  DataServerContext() = default;  // not an aggregate: passed by value inside co_await (awaitable.hpp)
  storage::BlobStorePtr blob_store;
  std::shared_ptr<KeyCapabilitySource> key_capability;
  std::shared_ptr<async::AsyncMutexCell<std::map<Bytes32, std::set<Bytes32>>>> authorized_blobs;
  std::shared_ptr<async::AsyncMutexCell<std::map<Bytes32, storage::SharedBlob>>> blob_cache;
  std::shared_ptr<async::AsyncMutexCell<std::map<BlobLoadKey, std::shared_ptr<BlobLoad>>>> blob_loads;
  std::shared_ptr<async::AsyncSemaphore> blob_admission;
  std::shared_ptr<async::AsyncSemaphore> response_admission;
  std::shared_ptr<async::AsyncSemaphore> stream_admission;
  std::shared_ptr<async::AsyncSemaphore> connection_admission;
  std::shared_ptr<ServedConnections> peer_connections;
  std::shared_ptr<PendingStreams> pending_streams;
};

}  // namespace ruded::data_plane
