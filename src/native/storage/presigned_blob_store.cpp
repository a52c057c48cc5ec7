/*
 * Runs each operation as two exchanges on one HTTP client: request_presigned_url obtains and vets
 * an address, then a request built by presigned_request goes to it. The digest is checked before
 * the broker is asked on a write and after the body has arrived on a read, while a presence check
 * rests on the status alone. The address vetting combines the scheme rule with names_this_machine,
 * which reduces the IPv4, IPv4-mapped and shorthand spellings to one numeric test.
 */
#include "native/storage/presigned_blob_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <limits>
#include <string_view>
#include <utility>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/http/status_text.hpp"
#include "native/storage/blob_url.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::storage {

namespace {

// Shared by both address refusals in request_presigned_url, so the text does not tell a wrong
// scheme from a local host.
constexpr std::string_view kNonHttps = "presign broker returned a non-HTTPS URL";

std::string_view method_name(http::HttpMethod method) {
  switch (method) {
    case http::HttpMethod::Put:
      return "PUT";
    case http::HttpMethod::Get:
      return "GET";
    case http::HttpMethod::Head:
      return "HEAD";
    case http::HttpMethod::Post:
      return "POST";
  }
  // Reached only by a value outside the four enumerators, since the switch returns for each of
  // them.
  return "GET";
}

bool is_client_or_server_error(std::uint16_t status) { return status >= 400 && status <= 599; }
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

NativeError status_failure(std::string_view what, std::uint16_t status) {
  return NativeError::storage(std::string(what) + " returned " + http::status_text(status));
}

bool is_local_ipv4(std::uint32_t address) { return (address >> 24) == 127 || address == 0; }

bool is_local_ipv6(const boost::urls::ipv6_address& address) {
  // A default-constructed address is the unspecified one, "::".
  if (address.is_loopback() || address == boost::urls::ipv6_address()) return true;
  if (!address.is_v4_mapped()) return false;
  const auto bytes = address.to_bytes();
  const std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                           (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
  return is_local_ipv4(v4);
}

}  // namespace

bool names_this_machine(boost::urls::url_view url) {
  if (is_loopback_host(url)) return true;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return is_local_ipv4(url.host_ipv4_address().to_uint());
    case boost::urls::host_type::ipv6:
      return is_local_ipv6(url.host_ipv6_address());
    case boost::urls::host_type::name: {
      // Host names ignore letter case, so "LOCALHOST" has to match as well.
      std::string name = text::ascii_lower_case(url.host());
      // A single trailing dot marks a fully qualified name; without this step "localhost." would
      // pass as some other host.
      if (name.ends_with('.')) name.pop_back();
      if (name == "localhost" || name.ends_with(".localhost")) return true;
      // The shorthand IPv4 forms ("127.1", hexadecimal, octal, one 32-bit number), which the
      // URL grammar calls names but libcurl connects to as addresses.
      in_addr address{};
      // inet_aton returns 0 for text that is not an address, so ordinary names end as false. It
      // stores the address in network byte order, hence ntohl before the test: "127.1" becomes
      // 0x7F000001.
      return ::inet_aton(name.c_str(), &address) != 0 && is_local_ipv4(ntohl(address.s_addr));
    }
    default:
      return false;
  }
}

// broker_is_local_ is computed from the member broker_, because the parameter has been moved from
// by then. This relies on broker_ being declared before it in the class, as members are
// initialised in declaration order.
PresignedBlobStore::PresignedBlobStore(boost::urls::url broker, std::optional<crypto::SecureString> token,
                                       http::HttpClient client)
    : broker_(std::move(broker)),
      token_(std::move(token)),
      client_(std::move(client)),
      broker_is_local_(is_loopback_host(broker_)) {}

Result<std::shared_ptr<PresignedBlobStore>> PresignedBlobStore::create(boost::urls::url broker,
                                                                       std::optional<crypto::SecureString> token,
                                                                       http::HttpClientOptions options) {
  auto client = http::HttpClient::create(std::move(options));
  // The client's own error is replaced by this fixed text.
  if (!client) return fail(NativeError::storage("static storage HTTP client configuration"));
  return std::make_shared<PresignedBlobStore>(std::move(broker), std::move(token), std::move(*client));
}

async::awaitable<Result<std::string>> PresignedBlobStore::request_presigned_url(Bytes32 hash,
                                                                                http::HttpMethod method) const {
  // Works on a copy, so broker_ keeps its configured query and parameters do not pile up from one
  // call to the next. Appending leaves existing parameters in place, ahead of the hash and method.
  boost::urls::url address = broker_;
  address.params().append({"hash", encoding::hex_encode(hash)});
  address.params().append({"method", method_name(method)});

  http::HttpRequest request;
  request.method = http::HttpMethod::Get;
  request.url = std::string(address.buffer());
  // Sent to the broker alone; requests on the presigned URL go through presigned_request, which
  // sets no token.
  if (token_) request.bearer_token.emplace(token_->view());
  request.max_body_bytes = kPresignAnswerLimit;
  request.failure = &NativeError::storage;
  request.body_too_large = NativeError::storage("presigned URL response exceeds its limit");
  request.on_head = [](const http::HttpResponseHead& head) -> Result<void> {
    // Other statuses go on to the body checks, so even a 3xx answer has to carry an acceptable
    // URL.
    if (is_client_or_server_error(head.status)) return fail(status_failure("presign broker", head.status));
    return {};
  };
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));

  const std::string_view body = as_text(answer->body);
  // Checked before trimming, since the trim stops at malformed bytes instead of reporting them.
  if (!text::is_valid_utf8(body)) co_return fail(NativeError::storage("presigned URL response is not UTF-8"));
  // Kept as the broker wrote it: the signature covers this exact encoding.
  const std::string_view trimmed = text::trim_white_space(body);
  // parse_uri demands a scheme, so a relative reference such as "/blob" is refused here. The
  // parsed view serves the checks only and is not what gets returned.
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) co_return fail(NativeError::storage("presign broker returned an invalid URL"));
  if (!is_https_or_loopback(*parsed)) co_return fail(NativeError::storage(std::string(kNonHttps)));
  if (!broker_is_local_ && names_this_machine(*parsed)) co_return fail(NativeError::storage(std::string(kNonHttps)));
  // Copied out because trimmed points into the answer's body, which ends with this coroutine.
  co_return std::string(trimmed);
}

// Sets only what the three operations share; body limits and status checks differ, so each caller
// adds its own.
http::HttpRequest PresignedBlobStore::presigned_request(http::HttpMethod method, std::string url) const {
  http::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.failure = &NativeError::storage;
  return request;
}

async::awaitable<Result<void>> PresignedBlobStore::put(Bytes32 hash, ByteView bytes) {
  // The request may outlive the caller's view, so the bytes are copied into shared ownership
  // before the first suspension.
  auto owned = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  co_return co_await put_bytes(hash, std::move(owned));
}

async::awaitable<Result<void>> PresignedBlobStore::put_bytes(Bytes32 hash, SharedBlob bytes) {
  // A null blob counts as an empty one, so it is written only if hash is the SHA-256 of zero
  // bytes.
  if (!bytes) bytes = std::make_shared<const Bytes>();
  // Comes before the broker is asked, so bytes that do not match their name cause no network
  // traffic.
  if (crypto::sha256(*bytes) != hash) co_return fail(NativeError::ciphertext_hash_mismatch());
  auto url = co_await request_presigned_url(hash, http::HttpMethod::Put);
  if (!url) co_return fail(std::move(url.error()));

  http::HttpRequest request = presigned_request(http::HttpMethod::Put, std::move(*url));
  request.body = std::move(bytes);
  // Written on a 2xx only: a 1xx or 3xx final answer stored nothing.
  request.on_head = [](const http::HttpResponseHead& head) -> Result<void> {
    if (!is_success(head.status)) return fail(status_failure("PUT", head.status));
    return {};
  };
  // Whatever the answer's body holds is not wanted; the deadline bounds it.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // Accepts and drops each piece, so the body's content cannot turn an accepted write into a
  // failure.
  request.on_body = [](ByteView) -> Result<void> { return {}; };
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return Result<void>{};
}

async::awaitable<Result<Bytes>> PresignedBlobStore::get_limited(Bytes32 hash, std::uint64_t max) {
  auto url = co_await request_presigned_url(hash, http::HttpMethod::Get);
  if (!url) co_return fail(std::move(url.error()));

  http::HttpRequest request = presigned_request(http::HttpMethod::Get, std::move(*url));
  request.max_body_bytes = max;
  request.body_too_large = NativeError::storage("blob response exceeds its read limit");
  request.on_head = [](const http::HttpResponseHead& head) -> Result<void> {
    // Narrower than the check for a write: a 1xx or 3xx answer is let through here, and the digest
    // below decides whether its body is the blob.
    if (is_client_or_server_error(head.status)) return fail(status_failure("GET", head.status));
    return {};
  };
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  // The whole body is in memory by now, so no unverified bytes reach the caller.
  if (crypto::sha256(answer->body) != hash) co_return fail(NativeError::ciphertext_hash_mismatch());
  co_return std::move(answer->body);
}

async::awaitable<Result<bool>> PresignedBlobStore::contains(Bytes32 hash) {
  auto url = co_await request_presigned_url(hash, http::HttpMethod::Head);
  if (!url) co_return fail(std::move(url.error()));

  http::HttpRequest request = presigned_request(http::HttpMethod::Head, std::move(*url));
  // No on_head check is set, because the 404 must arrive here as a status and not as an error.
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  const std::uint16_t status = answer->head.status;
  // Only 404 means absent. Any other status outside 200..299, such as 403 or 503, is an error, so
  // a refused request is not mistaken for a missing blob.
  if (status == 404) co_return false;
  if (is_success(status)) co_return true;
  co_return fail(status_failure("HEAD", status));
}

}  // namespace ruded::storage
