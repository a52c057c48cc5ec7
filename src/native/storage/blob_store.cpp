/*
 * Builds the shared blob operations on the virtual ones a concrete store supplies.
 */
#include "native/storage/blob_store.hpp"

#include <utility>

namespace ruded::storage {

async::awaitable<Result<void>> BlobStore::put_bytes(Bytes32 hash, SharedBlob bytes) {
  const ByteView view = bytes ? ByteView(*bytes) : ByteView();
  auto result = co_await put(hash, view);
  // Only now: view points into this buffer until put has finished.
  bytes.reset();
  co_return result;
}

async::awaitable<Result<Bytes>> BlobStore::get(Bytes32 hash) {
  co_return co_await get_limited(hash, kDefaultBlobReadLimit);
}

}  // namespace ruded::storage
