/*
 * Applies each operation to the backends one at a time, awaiting one before starting the next, so
 * a slow backend delays those after it. Writes visit the whole list, while reads and presence
 * checks stop as soon as the outcome is settled. The list is filled at construction and not
 * changed by the operations here.
 */
#include "native/storage/mirrored_blob_store.hpp"

#include <optional>
#include <utility>

namespace ruded::storage {

MirroredBlobStore::MirroredBlobStore(std::vector<BlobStorePtr> backends) : backends_(std::move(backends)) {}

Result<std::shared_ptr<MirroredBlobStore>> new_mirrored_blob_store(std::vector<BlobStorePtr> backends) {
  if (backends.size() < 2) {
    return fail(NativeError::invalid_protocol_object("mirrored storage requires at least two backends"));
  }
  return std::make_shared<MirroredBlobStore>(std::move(backends));
}

async::awaitable<Result<void>> MirroredBlobStore::put(Bytes32 hash, ByteView bytes) {
  // The one copy of the caller's view; from here the backends share it, so the view need not
  // outlive this line.
  auto owned = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  co_return co_await put_bytes(hash, std::move(owned));
}

async::awaitable<Result<void>> MirroredBlobStore::put_bytes(Bytes32 hash, SharedBlob bytes) {
  std::optional<NativeError> first_failure;
  for (const BlobStorePtr& backend : backends_) {
    // A failing backend does not stop the others: each copy written counts.
    auto written = co_await backend->put_bytes(hash, bytes);
    // Later failures are dropped, so a failed write tells nothing about how many backends also
    // failed.
    if (!written && !first_failure) first_failure = std::move(written.error());
  }
  if (first_failure) co_return fail(std::move(*first_failure));
  co_return Result<void>{};
}

async::awaitable<Result<Bytes>> MirroredBlobStore::get_limited(Bytes32 hash, std::uint64_t max) {
  std::optional<NativeError> last_failure;
  for (const BlobStorePtr& backend : backends_) {
    auto read = co_await backend->get_limited(hash, max);
    if (read) co_return read;
    // Any failure moves on to the next backend, whatever its kind.
    last_failure = std::move(read.error());
  }
  // Reached only with an empty list, which the constructor accepts but new_mirrored_blob_store
  // refuses.
  if (!last_failure) co_return fail(NativeError::storage("no storage locators"));
  co_return fail(std::move(*last_failure));
}

async::awaitable<Result<bool>> MirroredBlobStore::contains(Bytes32 hash) {
  for (const BlobStorePtr& backend : backends_) {
    auto present = co_await backend->contains(hash);
    // Returns a false or an error as it came: answers of true, false, error give false, while
    // true, error, false give the error.
    if (!present || !*present) co_return present;
  }
  co_return true;
}

}  // namespace ruded::storage
