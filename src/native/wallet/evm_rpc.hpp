// The wallet's one JSON-RPC exchange: a JSON-RPC 2.0 request posted to an EVM endpoint,
// answered by the `result` member of the response. Two families share every rule and
// differ in two texts: the ERC-20 wallet networks (EvmWalletRpc, evm_rpc_call) and the
// native-SEI network (NativeSeiWalletRpc, native_sei_rpc_call, which quotes the node's
// error message). The payment rails' endpoints (PaymentRpcEndpoint) use the same exchange.
//
// An endpoint is admitted once, when it is opened: a WHATWG URL with scheme https, or http
// on localhost, 127.0.0.1 or [::1], without user name or password. Every request goes to
// the validated serialisation, never to the text as entered (libcurl would read some
// texts differently). Each endpoint owns an HTTP client: no redirects, 30 s per request
// from connecting to the last body byte, no header but Content-Type.
//
// A response body may hold at most 2,097,152 bytes: a larger declared length is refused
// before reading, and the running total is compared before each chunk is kept. The buffer
// is reserved at the limit (the declared length, when there is one) and never moves while
// it fills, so a refused answer holds the limit and one chunk at most. The body is
// read by the flat JSON reader (records::JsonDocument); nesting deeper than 128 is refused
// as "recursion limit exceeded at line L column C". The result is never copied: RpcValue
// shares the parsed answer.
//
// Failures are PaymentNotFinal with the texts below (endpoint refusals InvalidProtocolObject).
// Calls are coroutines that take no lock; any number may run at once on one endpoint, and
// an endpoint must outlive its calls. Dropping (cancelling) a call ends its HTTP transfer
// at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/http/http_client.hpp"
#include "native/network/url.hpp"
#include "native/records/json_document.hpp"

namespace ruded::wallet {

inline constexpr std::size_t kRpcResponseLimit = 2'097'152;
inline constexpr std::chrono::milliseconds kRpcRequestTimeout{30'000};
inline constexpr std::size_t kRpcNestingLimit = 128;

inline constexpr std::string_view kRpcResponseTooLarge = "RPC response exceeds its limit";
inline constexpr std::string_view kRpcBodyError = "request or response body error";

// A parsed answer and one value inside it (the `result`, or the whole answer).
class RpcValue {
 public:
  RpcValue() = default;  // only to be assigned (awaited results need one)
  RpcValue(std::shared_ptr<const records::JsonDocument> document, records::JsonView value)
      : document_(std::move(document)), value_(value) {}
  [[nodiscard]] records::JsonView view() const { return *value_; }
  // Another value of the same answer.
  [[nodiscard]] RpcValue at(records::JsonView inside) const { return {document_, inside}; }

 private:
  std::shared_ptr<const records::JsonDocument> document_;
  std::optional<records::JsonView> value_;
};

// What every endpoint holds: the URL as entered, its validated parse and its client.
struct RpcTarget {
  std::string rpc_url;  // as entered or configured
  network::Url url;     // the validated parse; requests go to url.href()
  http::HttpClient client;
};

struct EvmWalletRpc {
  RpcTarget target;
  std::string token_address;  // "0x" and 40 hex digits, lower-cased when opened
  std::uint64_t chain_id = 0;
};

struct NativeSeiWalletRpc {
  RpcTarget target;
  std::uint64_t chain_id = 0;
};

// A paid rail's endpoint: the same URL rule, every refusal in the caller's words.
struct PaymentRpcEndpoint {
  RpcTarget target;
};

// The URL rule: parses, https or loopback http, no credentials.
enum class RpcUrlRefusal : std::uint8_t { DoesNotParse, NotAdmitted };
[[nodiscard]] std::expected<network::Url, RpcUrlRefusal> admit_rpc_url(std::string_view rpc_url);

// Refusals: "invalid EVM wallet RPC URL" (does not parse); "invalid EVM wallet RPC, chain
// ID, or token" (scheme, credentials, chain 0, token not "0x" and 40 hex digits).
[[nodiscard]] Result<EvmWalletRpc> open_evm_wallet_rpc(std::string rpc_url, std::uint64_t chain_id,
                                                       std::string_view token_address);
// "invalid native-SEI wallet RPC URL" / "invalid native-SEI wallet RPC or chain ID".
[[nodiscard]] Result<NativeSeiWalletRpc> open_native_sei_wallet_rpc(std::string rpc_url, std::uint64_t chain_id);
// InvalidProtocolObject(refusal) for a URL that does not parse or is not admitted.
[[nodiscard]] Result<PaymentRpcEndpoint> open_payment_rpc_endpoint(std::string rpc_url, std::string_view refusal);

// {"id":1,"jsonrpc":"2.0","method":<method>,"params":<params>}; `params_json` is one
// compact JSON value whose objects have their members in byte order of their names.
[[nodiscard]] std::string rpc_request_body(std::string_view method, std::string_view params_json);

// A post that failed without a usable response. `unreached`: it could not have reached the
// endpoint (name resolution, connection, TLS handshake; never a time-out), so repeating it
// cannot double anything.
struct RpcPostFailure {
  NativeError error;
  bool unreached = false;
};

// Posts one request body and reads the answer under the size limit, judging no status: for
// a caller that judges the status itself (a raw-transaction broadcast) and reads the body
// with read_evm_rpc_response.
[[nodiscard]] async::awaitable<std::expected<http::HttpResponse, RpcPostFailure>> post_rpc_request(
    const RpcTarget& target, std::string body);

// The response reader of both families: the size limit, then exactly one JSON value.
[[nodiscard]] Result<RpcValue> read_evm_rpc_response(http::HttpResponse response);
[[nodiscard]] Result<RpcValue> read_native_sei_rpc_response(http::HttpResponse response);

// One call; the `result` member, null included. "RPC <method> rejected the request" for an
// answer with an `error` member (null included); "RPC <method> returned no result".
[[nodiscard]] async::awaitable<Result<RpcValue>> evm_rpc_call(const EvmWalletRpc& endpoint, std::string_view method,
                                                              std::string params_json);
// The same; the rejection quotes the error's "message" text, else "request rejected".
[[nodiscard]] async::awaitable<Result<RpcValue>> native_sei_rpc_call(const NativeSeiWalletRpc& endpoint,
                                                                     std::string_view method, std::string params_json);
// The ERC-20 family's rules on a payment endpoint, except that the answer's "error" member
// is never read: a "result" member is returned whatever else the answer holds, and an
// answer without one, an error answer included, is "RPC <method> returned no result".
[[nodiscard]] async::awaitable<Result<RpcValue>> payment_rpc_call(const PaymentRpcEndpoint& endpoint,
                                                                  std::string_view method, std::string params_json);

// "eth_chainId" read as a u64 ("chain ID"), compared with the endpoint's chain:
// "RPC chain ID does not match the wallet network" / "… the native-SEI wallet network".
[[nodiscard]] async::awaitable<Result<void>> check_evm_chain_id(const EvmWalletRpc& endpoint);
[[nodiscard]] async::awaitable<Result<void>> check_native_sei_chain_id(const NativeSeiWalletRpc& endpoint);

// The shared error values: the value when present, else its PaymentNotFinal text.
inline constexpr std::string_view kFeeEstimateOverflow = "EVM fee estimate overflows";
inline constexpr std::string_view kBlockWithoutTransactions = "RPC native history block has no transactions";
inline constexpr std::string_view kReceiptWithoutBlockNumber = "RPC receipt has no block number";
inline constexpr std::string_view kReceiptWithoutStatus = "RPC receipt has no status";

namespace detail {
template <class T>
Result<T> present_or(std::optional<T> value, std::string_view text) {
  if (value) return std::move(*value);
  return fail(NativeError::payment_not_final(std::string(text)));
}
}  // namespace detail

template <class T>
Result<T> evm_fee_estimate_overflow(std::optional<T> value) {
  return detail::present_or(std::move(value), kFeeEstimateOverflow);
}
template <class T>
Result<T> err_native_history_block_without_transactions(std::optional<T> value) {
  return detail::present_or(std::move(value), kBlockWithoutTransactions);
}
template <class T>
Result<T> err_receipt_without_block_number(std::optional<T> value) {
  return detail::present_or(std::move(value), kReceiptWithoutBlockNumber);
}
template <class T>
Result<T> err_receipt_without_status(std::optional<T> value) {
  return detail::present_or(std::move(value), kReceiptWithoutStatus);
}

namespace detail {
// Parses one JSON text under the nesting limit.
[[nodiscard]] Result<records::JsonDocument> parse_rpc_json(std::string_view text);
}  // namespace detail

}  // namespace ruded::wallet
