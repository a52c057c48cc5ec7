// The one interface through which every published blob is written and read. A blob is an
// immutable byte string named by the SHA-256 of all its bytes. No store trusts its medium:
// each checks the digest of what it is asked to write before writing, and of what it reads
// before returning it.
//
// Stores are shared through std::shared_ptr; any number of tasks may call one store at once.
// Operations are coroutines on the caller's executor; file and network work happens off it.
// Hashes are taken by value (32 bytes) so a coroutine never holds a caller's temporary; a
// ByteView argument must outlive the awaited call.
#pragma once

#include <cstdint>
#include <memory>

#include "native/async/awaitable.hpp"
#include "native/content/page_blob_limit.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::storage {

// What `get` reads at most, in every store.
inline constexpr std::uint64_t kDefaultBlobReadLimit = content::kMaxPageBlobBytes;

// An owned, reference-counted immutable blob, so a write can hand its bytes to a blocking
// step or a transfer without copying them.
using SharedBlob = std::shared_ptr<const Bytes>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Stores bytes under hash; "ciphertext hash does not match its blob id" when they do not
  // hash to it, with the store untouched. The local store writes here; the others forward
  // to put_bytes after copying the view.
  [[nodiscard]] virtual async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) = 0;

  // Same as put, for an owned buffer. The default performs put over a view of the buffer
  // and then releases it; remote stores write here and override it.
  [[nodiscard]] virtual async::awaitable<Result<void>> put_bytes(Bytes32 hash, SharedBlob bytes);

  // get_limited with kDefaultBlobReadLimit.
  [[nodiscard]] async::awaitable<Result<Bytes>> get(Bytes32 hash);

  // The blob's bytes if there are at most max of them (exactly max is accepted) and they
  // hash to hash.
  [[nodiscard]] virtual async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) = 0;

  // Whether an object stands under hash, without reading or verifying it.
  [[nodiscard]] virtual async::awaitable<Result<bool>> contains(Bytes32 hash) = 0;

 protected:
  BlobStore() = default;
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;
};

using BlobStorePtr = std::shared_ptr<BlobStore>;

}  // namespace ruded::storage
