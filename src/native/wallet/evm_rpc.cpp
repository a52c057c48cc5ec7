/*
 * Opens RPC endpoints and runs JSON-RPC calls on them. Opening puts the URL through one admission
 * rule, then builds a target with its own HTTP client. A call builds the request body, posts it,
 * parses the answer under the size and nesting limits, and picks the result, with the family
 * deciding how an error member is treated. The raw post and the response readers are also exposed
 * separately, for callers that judge the HTTP status themselves. The chain checks are ordinary
 * calls whose result is compared with the chain ID stored at opening.
 */
#include "native/wallet/evm_rpc.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "native/http/status_text.hpp"
#include "native/network/url_policy.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::wallet {

namespace {

using records::JsonView;

NativeError not_final(std::string text) { return NativeError::payment_not_final(std::move(text)); }

// Takes a URL that admit_rpc_url has already accepted and does not check it again. A client that
// cannot be created is reported as PaymentNotFinal with the client's own message.
Result<RpcTarget> make_target(std::string rpc_url, network::Url url) {
  http::HttpClientOptions options;
  options.timeout = kRpcRequestTimeout;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return fail(not_final(client.error().message()));
  return RpcTarget{std::move(rpc_url), std::move(url), std::move(*client)};
}

// How an answer's "error" member reads in the rejection: the native-SEI family quotes its
// message text. The payment rails never read it: a "result" beside it is the answer.
enum class Family : std::uint8_t { Evm, NativeSei, Payment };

// Where a text's nesting first passes the limit, if it does: the offset of that bracket.
// Strings are skipped; the text need not be valid JSON.
std::optional<std::size_t> nesting_overflow(std::string_view text) {
  // Counts brackets that are open at once, not brackets in total: 128 nested arrays pass, and the
  // 129th opening bracket returns its offset, while [[],[]] never goes beyond depth 2.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is consumed without being looked at, so an escaped quote
      // does not end the string and brackets behind it are still skipped.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kRpcNestingLimit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::string place_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::ranges::count(before, '\n');
  const auto newline = before.rfind('\n');
  const std::size_t column = offset - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

namespace detail {

Result<records::JsonDocument> parse_rpc_json(std::string_view text) {
  if (const auto overflow = nesting_overflow(text)) {
    // A fault before the overflowing bracket is reported first, as a reader that counts its
    // depth as it goes would: the text up to there then fails other than by ending early.
    auto prefix = records::JsonDocument::parse(text.substr(0, *overflow));
    if (!prefix && !prefix.error().message().starts_with("EOF while parsing")) {
      return fail(not_final(prefix.error().message()));
    }
    return fail(not_final("recursion limit exceeded" + place_of(text, *overflow)));
  }
  auto document = records::JsonDocument::parse(text);
  if (!document) return fail(not_final(document.error().message()));
  return std::move(*document);
}

}  // namespace detail

// The two refusals are kept apart because the wallet openers word them differently; credentials
// and a disallowed scheme share NotAdmitted.
std::expected<network::Url, RpcUrlRefusal> admit_rpc_url(std::string_view rpc_url) {
  auto url = network::parse_url(rpc_url);
  if (!url) return std::unexpected(RpcUrlRefusal::DoesNotParse);
  if (!network::is_https_or_loopback(*url) || url->has_credentials()) {
    return std::unexpected(RpcUrlRefusal::NotAdmitted);
  }
  return std::move(*url);
}

Result<EvmWalletRpc> open_evm_wallet_rpc(std::string rpc_url, std::uint64_t chain_id, std::string_view token_address) {
  auto url = admit_rpc_url(rpc_url);
  // A URL that does not parse is reported before the chain ID or token is considered. After this
  // line a missing url can only mean NotAdmitted, which shares its text with chain 0 and a bad
  // token, and the dereference below relies on both checks.
  if (!url && url.error() == RpcUrlRefusal::DoesNotParse) return fail_protocol("invalid EVM wallet RPC URL");
  const bool token_ok = parse_evm_address(token_address).has_value();
  if (!url || chain_id == 0 || !token_ok) return fail_protocol("invalid EVM wallet RPC, chain ID, or token");
  auto target = make_target(std::move(rpc_url), std::move(*url));
  if (!target) return fail(std::move(target.error()));
  // Lower-casing gives the stored address one spelling, whatever letter case was entered.
  return EvmWalletRpc{std::move(*target), lower_evm_text(token_address), chain_id};
}

Result<NativeSeiWalletRpc> open_native_sei_wallet_rpc(std::string rpc_url, std::uint64_t chain_id) {
  auto url = admit_rpc_url(rpc_url);
  if (!url && url.error() == RpcUrlRefusal::DoesNotParse) return fail_protocol("invalid native-SEI wallet RPC URL");
  if (!url || chain_id == 0) return fail_protocol("invalid native-SEI wallet RPC or chain ID");
  auto target = make_target(std::move(rpc_url), std::move(*url));
  if (!target) return fail(std::move(target.error()));
  return NativeSeiWalletRpc{std::move(*target), chain_id};
}

Result<PaymentRpcEndpoint> open_payment_rpc_endpoint(std::string rpc_url, std::string_view refusal) {
  auto url = admit_rpc_url(rpc_url);
  // Both refusal reasons collapse into the caller's text here, unlike in the two wallet openers.
  if (!url) return fail_protocol(std::string(refusal));
  auto target = make_target(std::move(rpc_url), std::move(*url));
  if (!target) return fail(std::move(target.error()));
  return PaymentRpcEndpoint{std::move(*target)};
}

std::string rpc_request_body(std::string_view method, std::string_view params_json) {
  // The method is escaped as a JSON string, but the params are pasted in unchanged, so malformed
  // params make the whole body malformed. The id can stay 1 because each request has its own HTTP
  // exchange; the readers do not compare the id in the answer.
  std::string body = R"({"id":1,"jsonrpc":"2.0","method":)";
  records::append_json_string(body, method);
  body += R"(,"params":)";
  body += params_json;
  body += '}';
  return body;
}

namespace {

// With judge_status false, a response of any status is handed back for the caller to judge. The
// target is held by reference across the await, whereas the body is taken by value.
async::awaitable<std::expected<http::HttpResponse, RpcPostFailure>> post(const RpcTarget& target, std::string body,
                                                                         bool judge_status) {
  const std::string href = target.url.href();
  // Set on the client's thread before the awaited send completes, read after it.
  auto stage = std::make_shared<std::optional<http::HttpFailureStage>>();
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = href;
  request.content_type = "application/json";
  request.body = std::make_shared<const Bytes>(body.begin(), body.end());
  request.max_body_bytes = kRpcResponseLimit;
  request.reserve_body_limit = true;  // a chunked answer never moves while it fills
  request.body_too_large = not_final(std::string(kRpcResponseTooLarge));
  request.staged_failure = [stage, href](http::HttpFailureStage at, std::string) {
    *stage = at;
    if (at == http::HttpFailureStage::Body) return not_final(std::string(kRpcBodyError));
    return not_final("error sending request for url (" + href + ")");
  };
  if (judge_status) {
    // Judging at the head refuses a 4xx or 5xx answer by its status alone, so a JSON error in its
    // body is not quoted. Statuses outside 400 to 599 go on to the body.
    request.on_head = [href](const http::HttpResponseHead& head) -> Result<void> {
      if (head.status < 400 || head.status > 599) return {};
      return fail(not_final(http::status_error_text(head.status, href)));
    };
  }
  auto response = co_await target.client.send(std::move(request));
  if (!response) {
    // If no stage was recorded, the optional is empty and the comparison is false, so the failure
    // counts as one that may have reached the endpoint. That is the cautious reading for a caller
    // deciding whether to send again.
    const bool unreached = *stage == http::HttpFailureStage::Unreached;
    co_return std::unexpected(RpcPostFailure{std::move(response.error()), unreached});
  }
  co_return std::move(*response);
}

Result<RpcValue> read_response(http::HttpResponse response) {
  // The limit is applied here as well because the public readers accept a response from any
  // caller. A declared length over the limit is refused even when the body held is shorter; a body
  // of exactly 2,097,152 bytes passes.
  if ((response.head.content_length && *response.head.content_length > kRpcResponseLimit) ||
      response.body.size() > kRpcResponseLimit) {
    return fail(not_final(std::string(kRpcResponseTooLarge)));
  }
  const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  auto document = detail::parse_rpc_json(text);
  if (!document) return fail(std::move(document.error()));
  auto shared = std::make_shared<const records::JsonDocument>(std::move(*document));
  // The view is taken only once the document sits in its shared allocation, and before the pointer
  // is moved into the result. Moving the shared pointer leaves the document in place, so the view
  // stays valid for as long as an RpcValue holds it.
  const JsonView root = shared->root();
  return RpcValue(std::move(shared), root);
}

// Method and params are owned by the coroutine because the method is needed again for the error
// texts after the await.
async::awaitable<Result<RpcValue>> call(const RpcTarget& target, std::string method, std::string params_json,
                                        Family family) {
  std::string body = rpc_request_body(method, params_json);
  auto posted = co_await post(target, std::move(body), true);
  if (!posted) co_return fail(std::move(posted.error().error));
  auto answer = read_response(std::move(*posted));
  if (!answer) co_return fail(std::move(answer.error()));
  const JsonView root = answer->view();
  if (root.is(JsonView::Kind::Object)) {
    // For the two wallet families the error member is tested before the result, so an answer
    // holding both is a rejection.
    if (const auto error = root.member("error"); error && family != Family::Payment) {
      if (family == Family::Evm) co_return fail(not_final("RPC " + method + " rejected the request"));
      // This text stands unless the error is an object with a string message: an error of
      // {"code":-1} ends in "rejected the request: request rejected".
      std::string message = "request rejected";
      if (error->is(JsonView::Kind::Object)) {
        if (const auto text = error->member("message"); text && text->is(JsonView::Kind::String)) {
          message = std::string(text->as_string());
        }
      }
      co_return fail(not_final("RPC " + method + " rejected the request: " + message));
    }
    // The returned value shares ownership of the whole parsed answer, so it outlives the local
    // answer. Only an absent member falls through; a null result is returned as a value.
    if (const auto result = root.member("result")) co_return answer->at(*result);
  }
  // Answers that are not objects, such as an array or a bare number, end here too.
  co_return fail(not_final("RPC " + method + " returned no result"));
}

// The mismatch text is a view read after the await, so it must outlive the call; both callers pass
// string literals. A failed call or an unreadable chain ID keeps its own error and is not reported
// as a mismatch.
async::awaitable<Result<void>> check_chain(const RpcTarget& target, std::uint64_t chain_id, Family family,
                                           std::string_view mismatch) {
  auto answer = co_await call(target, "eth_chainId", "[]", family);
  if (!answer) co_return fail(std::move(answer.error()));
  auto reported = parse_rpc_u64(answer->view(), "chain ID");
  if (!reported) co_return fail(std::move(reported.error()));
  if (*reported != chain_id) co_return fail(not_final(std::string(mismatch)));
  co_return Result<void>{};
}

}  // namespace

async::awaitable<std::expected<http::HttpResponse, RpcPostFailure>> post_rpc_request(const RpcTarget& target,
                                                                                     std::string body) {
  co_return co_await post(target, std::move(body), false);
}

Result<RpcValue> read_evm_rpc_response(http::HttpResponse response) { return read_response(std::move(response)); }
Result<RpcValue> read_native_sei_rpc_response(http::HttpResponse response) {
  return read_response(std::move(response));
}

async::awaitable<Result<RpcValue>> evm_rpc_call(const EvmWalletRpc& endpoint, std::string_view method,
                                                std::string params_json) {
  co_return co_await call(endpoint.target, std::string(method), std::move(params_json), Family::Evm);
}

async::awaitable<Result<RpcValue>> native_sei_rpc_call(const NativeSeiWalletRpc& endpoint, std::string_view method,
                                                       std::string params_json) {
  co_return co_await call(endpoint.target, std::string(method), std::move(params_json), Family::NativeSei);
}

async::awaitable<Result<RpcValue>> payment_rpc_call(const PaymentRpcEndpoint& endpoint, std::string_view method,
                                                    std::string params_json) {
  co_return co_await call(endpoint.target, std::string(method), std::move(params_json), Family::Payment);
}

async::awaitable<Result<void>> check_evm_chain_id(const EvmWalletRpc& endpoint) {
  co_return co_await check_chain(endpoint.target, endpoint.chain_id, Family::Evm,
                                 "RPC chain ID does not match the wallet network");
}

async::awaitable<Result<void>> check_native_sei_chain_id(const NativeSeiWalletRpc& endpoint) {
  co_return co_await check_chain(endpoint.target, endpoint.chain_id, Family::NativeSei,
                                 "RPC chain ID does not match the native-SEI wallet network");
}

}  // namespace ruded::wallet
