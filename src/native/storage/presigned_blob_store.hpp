// The backup copy of published blobs, kept in object storage (S3, R2) that the system reaches
// only through presigned URLs. It holds no storage credential: for every operation it asks
// the author's presign broker, GET <broker>?<kept query>&hash=<64 hex>&method=<PUT|GET|HEAD>
// with an optional bearer token, for a URL that authorises one method on one blob, and then
// makes that one request on it, without the token. Nothing is cached or retried.
//
// The broker's answer (any status outside 400..599, at most 8192 bytes of UTF-8) is the URL
// with surrounding white space removed, used exactly as received: a signature covers its
// encoding, so it is never re-serialised. It must be https, or http on a loopback host; and
// a URL naming this machine at all is taken only from a broker that is itself on this
// machine, so a remote broker cannot aim the client at local services.
//
// Failures are storage errors: "presign broker returned 503 Service Unavailable", "presigned
// URL response exceeds its limit", "presigned URL response is not UTF-8", "presign broker
// returned an invalid URL", "presign broker returned a non-HTTPS URL", "PUT returned …",
// "GET returned …", "HEAD returned …", "blob response exceeds its read limit", or the HTTP
// client's description; a wrong digest is the hash mismatch. No error holds a URL or the
// token. A PUT counts as written on a 2xx answer only.
//
// Immutable after create(); any number of operations may run at once, from any thread.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/crypto/secure_buffer.hpp"
#include "native/http/http_client.hpp"
#include "native/storage/blob_store.hpp"

namespace ruded::storage {

// The largest broker answer read.
inline constexpr std::uint64_t kPresignAnswerLimit = 8'192;

class PresignedBlobStore final : public BlobStore {
 public:
  // broker: the broker URL as configured (nothing is added to it). token: the broker's bearer
  // token, absent when none is configured; the caller decides how it was entered (trimmed).
  // Fails only when the HTTP client cannot be set up: "static storage HTTP client
  // configuration".
  [[nodiscard]] static Result<std::shared_ptr<PresignedBlobStore>> create(boost::urls::url broker,
                                                                          std::optional<crypto::SecureString> token,
                                                                          http::HttpClientOptions options = {});

  // The presigned URL for one method on one blob, as the broker wrote it less surrounding
  // white space; errors as above.
  [[nodiscard]] async::awaitable<Result<std::string>> request_presigned_url(Bytes32 hash,
                                                                            http::HttpMethod method) const;

  [[nodiscard]] async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) override;
  [[nodiscard]] async::awaitable<Result<void>> put_bytes(Bytes32 hash, SharedBlob bytes) override;
  [[nodiscard]] async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) override;
  [[nodiscard]] async::awaitable<Result<bool>> contains(Bytes32 hash) override;

  PresignedBlobStore(boost::urls::url broker, std::optional<crypto::SecureString> token, http::HttpClient client);

 private:
  // A request on a presigned URL: never with the token.
  [[nodiscard]] http::HttpRequest presigned_request(http::HttpMethod method, std::string url) const;

  boost::urls::url broker_;
  std::optional<crypto::SecureString> token_;
  http::HttpClient client_;
  bool broker_is_local_;
};

// Whether a URL's host names this machine in any spelling the HTTP client would connect to
// it by: is_loopback_host's, any IPv4 address of 127.0.0.0/8 or 0.0.0.0 (also in the
// shorthand forms "127.1", "0x7f.1", "2130706433"), the IPv6 loopback and unspecified
// addresses and their IPv4-mapped forms, and "localhost." and names under "localhost", which
// the client resolves to loopback itself. Names that DNS resolves to a loopback address are
// not seen here.
[[nodiscard]] bool names_this_machine(boost::urls::url_view url);

}  // namespace ruded::storage
