/*
 * Reads and writes blobs on an HTTP server, addressing each one under the endpoint's base URL and
 * checking its SHA-256 in both directions. A write hashes the whole buffer before a request is
 * built; a read hashes chunks as they arrive and compares once the transfer has ended. The request
 * callbacks refer to locals of the coroutine frame, which stays suspended until send completes.
 * The bearer token goes out with PUT; GET and HEAD carry none.
 */
#include "native/storage/http_blob_store.hpp"

#include <optional>
#include <utility>

#include "native/crypto/sha256.hpp"
#include "native/files/blocking_io.hpp"
#include "native/http/status_text.hpp"
#include "native/storage/appending_digest.hpp"
#include "native/storage/blob_url.hpp"

namespace ruded::storage {

namespace {

constexpr std::string_view kResponseTooLarge = "blob response exceeds its read limit";

bool succeeded(std::uint16_t status) { return status >= 200 && status <= 299; }

// Gives GET, PUT and HEAD the same storage error kind and oversize message, so each operation adds
// just what differs.
http::HttpRequest storage_request(http::HttpMethod method, std::string url) {
  http::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.failure = &NativeError::storage;
  request.body_too_large = NativeError::storage(std::string(kResponseTooLarge));
  return request;
}

}  // namespace

Result<StorageEndpoint> static_storage_http_client(boost::urls::url_view base,
                                                   std::optional<crypto::SecureString> token,
                                                   http::HttpClientOptions options) {
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return fail(NativeError::storage("static storage HTTP client configuration"));
  return StorageEndpoint{.base = boost::urls::url(base),
                         .token = std::move(token),
                         .client = std::make_shared<const http::HttpClient>(std::move(*client))};
}

NativeError status_failure(std::string_view method, std::uint16_t status) {
  return NativeError::storage(std::string(method) + " returned " + http::status_text(status));
}

// The caller's check decides which statuses are acceptable, so stores with different rules can
// share this path. client is held by reference and must outlive the awaited call.
async::awaitable<Result<Bytes>> read_blob_response_limited(const http::HttpClient& client, std::string url,
                                                           Bytes32 hash, std::uint64_t max, BlobStatusCheck check) {
  http::HttpRequest request = storage_request(http::HttpMethod::Get, std::move(url));
  // Needed besides the head check below, which cannot judge a response that declares no length.
  request.max_body_bytes = max;
  // Declared before digest, which refers to it: destruction runs in reverse, so the hashing thread
  // is joined before its buffer goes.
  Bytes body;
  std::optional<AppendingDigest> digest;
  // Both run on the client's thread while this frame waits for the answer.
  request.on_head = [&](const http::HttpResponseHead& head) -> Result<void> {
    if (auto accepted = check(head.status); !accepted) return accepted;
    // A length equal to max passes: with max 100, a declared 100 is accepted and 101 refused
    // before room is reserved.
    if (head.content_length && *head.content_length > max) {
      return fail(NativeError::storage(std::string(kResponseTooLarge)));
    }
    // Must precede the digest, whose constructor reads the capacity to decide on a thread. An
    // undeclared length reserves 0, so the chunks are then hashed as they are appended.
    reserve_blob(body, static_cast<std::size_t>(head.content_length.value_or(0)));
    digest.emplace(body);  // hashes beside the transfer when the length is declared
    return {};
  };
  request.on_body = [&](ByteView chunk) -> Result<void> {
    digest->append(chunk);
    return {};
  };
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (!digest) digest.emplace(body);  // no head seen: the body is empty
  // finish also joins the hashing thread, so nothing reads body any more when it is returned.
  if (digest->finish() != hash) co_return fail(NativeError::ciphertext_hash_mismatch());
  co_return body;
}

HttpBlobStore::HttpBlobStore(StorageEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

Result<std::shared_ptr<HttpBlobStore>> HttpBlobStore::create(boost::urls::url_view base,
                                                             std::optional<crypto::SecureString> token,
                                                             http::HttpClientOptions options) {
  auto endpoint = static_storage_http_client(base, std::move(token), std::move(options));
  if (!endpoint) return fail(std::move(endpoint.error()));
  return std::make_shared<HttpBlobStore>(std::move(*endpoint));
}

async::awaitable<Result<void>> HttpBlobStore::put(Bytes32 hash, ByteView bytes) {
  auto owned = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  co_return co_await put_bytes(hash, std::move(owned));
}

async::awaitable<Result<void>> HttpBlobStore::put_bytes(Bytes32 hash, SharedBlob bytes) {
  // A null pointer stands for the empty blob, so the dereference below has an object to read.
  if (!bytes) bytes = std::make_shared<const Bytes>();
  // A 64 MiB digest takes tens of milliseconds: not on the caller's executor.
  auto digest = co_await files::run_blocking_io([&bytes]() -> Result<Bytes32> { return crypto::sha256(*bytes); });
  if (!digest) co_return fail(std::move(digest.error()));
  if (*digest != hash) co_return fail(NativeError::ciphertext_hash_mismatch());
  auto url = hosted_blob_url(endpoint_.base, hash);
  if (!url) co_return fail(std::move(url.error()));
  http::HttpRequest request = storage_request(http::HttpMethod::Put, std::string(url->buffer()));
  request.body = std::move(bytes);
  if (endpoint_.token) request.bearer_token.emplace(endpoint_.token->view());
  // The answer's body is never read: a status with a body ends the transfer at its head
  // (a bodiless one lets the connection be reused).
  std::optional<std::uint16_t> status;
  // Returned to end the transfer on purpose. Its text does not reach the caller, because status is
  // already set by then.
  const NativeError stopped = NativeError::storage("response head taken");
  request.on_head = [&](const http::HttpResponseHead& head) -> Result<void> {
    // An absent length is not equal to zero, so it counts as a possible body and the transfer is
    // stopped.
    if (head.content_length == 0U) return {};
    status = head.status;
    return fail(stopped);
  };
  auto response = co_await endpoint_.client->send(std::move(request));
  // Three outcomes: a finished exchange supplies its own status, one stopped in on_head has left
  // it in status, and an error with no status recorded is a real transfer failure.
  if (response)
    status = response->head.status;
  else if (!status)
    co_return fail(std::move(response.error()));
  if (!succeeded(*status)) co_return fail(status_failure("PUT", *status));
  co_return Result<void>{};
}

async::awaitable<Result<Bytes>> HttpBlobStore::get_limited(Bytes32 hash, std::uint64_t max) {
  auto url = hosted_blob_url(endpoint_.base, hash);
  if (!url) co_return fail(std::move(url.error()));
  BlobStatusCheck check = [](std::uint16_t status) -> Result<void> {
    if (!succeeded(status)) return fail(status_failure("GET", status));
    return {};
  };
  co_return co_await read_blob_response_limited(*endpoint_.client, std::string(url->buffer()), hash, max,
                                                std::move(check));
}

async::awaitable<Result<bool>> HttpBlobStore::contains(Bytes32 hash) {
  auto url = hosted_blob_url(endpoint_.base, hash);
  if (!url) co_return fail(std::move(url.error()));
  http::HttpRequest request = storage_request(http::HttpMethod::Head, std::string(url->buffer()));
  auto response = co_await endpoint_.client->send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->head.status;
  // Only 404 means absent. Other codes outside 200 to 299, such as 403 or 500, are errors, so a
  // server fault is not mistaken for a missing blob.
  if (status == 404) co_return false;
  if (succeeded(status)) co_return true;
  co_return fail(status_failure("HEAD", status));
}

}  // namespace ruded::storage
