// A store that keeps every blob in several stores at once (the publication's local, hosted
// and broker-reached copies). Backends are called one after another in their list order,
// never in parallel: a write goes to all of them and fails with the first failure, keeping
// what the others stored; a read is served by the first backend that can serve it (a local
// copy is read without network traffic) and fails with the last failure; a blob is present
// only when every backend holds it. The bytes are held once, each backend sharing them.
#pragma once

#include <memory>
#include <vector>

#include "native/storage/blob_store.hpp"

namespace ruded::storage {

class MirroredBlobStore final : public BlobStore {
 public:
  // Use new_mirrored_blob_store(), which refuses fewer than two backends.
  explicit MirroredBlobStore(std::vector<BlobStorePtr> backends);

  [[nodiscard]] async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) override;
  [[nodiscard]] async::awaitable<Result<void>> put_bytes(Bytes32 hash, SharedBlob bytes) override;
  [[nodiscard]] async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) override;
  [[nodiscard]] async::awaitable<Result<bool>> contains(Bytes32 hash) override;

 private:
  std::vector<BlobStorePtr> backends_;
};

// The mirror over `backends` in their order; fewer than two is the invalid protocol object
// "mirrored storage requires at least two backends".
[[nodiscard]] Result<std::shared_ptr<MirroredBlobStore>> new_mirrored_blob_store(std::vector<BlobStorePtr> backends);

}  // namespace ruded::storage
