// The hosted blob store: every blob at hosted_blob_url(base, hash), written with a PUT that
// carries the bearer token when one is configured, read with anonymous GET and HEAD. The
// service is never trusted: digests are checked before every write and after every read.
// No operation retries; redirects are answered as statuses, never followed.
//
// Also the two pieces the broker-reached store shares: the endpoint record with its own
// HTTP client, and the bounded, digest-checked read of a blob response.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/http/http_client.hpp"
#include "native/storage/blob_store.hpp"

namespace ruded::storage {

// Where blob addresses resolve, the token sent with writes, and the client whose connection
// pool serves every request made through the record. Immutable once built.
struct StorageEndpoint {
  boost::urls::url base;
  std::optional<crypto::SecureString> token;
  std::shared_ptr<const http::HttpClient> client;
};

// A record holding base and token and a new client: no redirects, a 60 s deadline per
// request, no header of its own. `options` are for tests (their CA, a shorter deadline).
// A client that cannot be set up is the storage error "static storage HTTP client
// configuration".
[[nodiscard]] Result<StorageEndpoint> static_storage_http_client(boost::urls::url_view base,
                                                                 std::optional<crypto::SecureString> token,
                                                                 http::HttpClientOptions options = {});

// "<prefix> returned <code> <phrase>" as a storage error ("GET returned 301 Moved Permanently").
[[nodiscard]] NativeError status_failure(std::string_view method, std::uint16_t status);

// Decides whether a response's status lets its body be read as a blob.
using BlobStatusCheck = std::function<Result<void>(std::uint16_t status)>;

// Sends an anonymous GET to url and reads the body as the blob `hash`: `check` judges the
// status first (its error is the result, no body byte is read); a declared length above max
// is refused unread and the running total may not pass max, both as the storage error "blob
// response exceeds its read limit" (exactly max is accepted; nothing beyond the declared
// length, or max, is ever reserved); a broken transfer is the storage error with the client's
// description; last the digest. The body is hashed as it arrives.
[[nodiscard]] async::awaitable<Result<Bytes>> read_blob_response_limited(const http::HttpClient& client,
                                                                         std::string url, Bytes32 hash,
                                                                         std::uint64_t max, BlobStatusCheck check);

class HttpBlobStore final : public BlobStore {
 public:
  explicit HttpBlobStore(StorageEndpoint endpoint);

  // Built from its settings, as static_storage_http_client() builds the record.
  [[nodiscard]] static Result<std::shared_ptr<HttpBlobStore>> create(boost::urls::url_view base,
                                                                     std::optional<crypto::SecureString> token,
                                                                     http::HttpClientOptions options = {});

  // Copies the view once and writes through put_bytes.
  [[nodiscard]] async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) override;
  // PUT; 2xx is success ("PUT returned <status>" else). The buffer is sent, never copied.
  [[nodiscard]] async::awaitable<Result<void>> put_bytes(Bytes32 hash, SharedBlob bytes) override;
  // GET; 2xx is read ("GET returned <status>" else).
  [[nodiscard]] async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) override;
  // HEAD; 404 false, 2xx true, "HEAD returned <status>" else.
  [[nodiscard]] async::awaitable<Result<bool>> contains(Bytes32 hash) override;

 private:
  StorageEndpoint endpoint_;
};

}  // namespace ruded::storage
