// The wallet's JSON-RPC exchange against a misbehaving endpoint on loopback (Node http):
// the exact request, every kind of answer, the size limit, statuses, redirects, transport
// failures, cancellation, and (label slow) the 30 s limit before the head and during the body.
#include "native/wallet/evm_rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/records/json_document.hpp"
#include "native/wallet/fault_server.hpp"
#include "native/wallet/rpc_group.hpp"
#include "support/async_run.hpp"

namespace ruded::wallet {
namespace {

using records::JsonView;

using test_nodes::FaultServer;

// One server serves the whole suite, while googletest builds a new fixture, and so a new runtime_,
// for each test. What the server records therefore carries over from one test to the next, and
// tests that read its counters compare them with a value taken first.
class EvmRpcTest : public ::testing::Test {
 protected:
  // The server must exist before the helpers below run, since each of them builds its URL from
  // server_.
  static void SetUpTestSuite() { server_ = new FaultServer(); }
  static void TearDownTestSuite() { delete server_; }

  static EvmWalletRpc evm(std::string_view path, std::uint64_t chain = 1329) {
    auto endpoint = open_evm_wallet_rpc(server_->url(path), chain, "0x" + std::string(40, 'A'));
    EXPECT_TRUE(endpoint.has_value());
    return std::move(*endpoint);
  }
  static NativeSeiWalletRpc sei(std::string_view path, std::uint64_t chain = 1329) {
    auto endpoint = open_native_sei_wallet_rpc(server_->url(path), chain);
    EXPECT_TRUE(endpoint.has_value());
    return std::move(*endpoint);
  }
  // The endpoint is a local, which is enough because run_sync blocks until the call is done. The
  // params are fixed to "[]", as the server picks its answer by path.
  Result<RpcValue> call_evm(std::string_view path, std::string method = "eth_chainId") {
    auto endpoint = evm(path);
    return testing::run_sync(runtime_, evm_rpc_call(endpoint, method, "[]"));
  }
  // The same call through the native-SEI functions, so that a test can compare how the two
  // families word one answer.
  Result<RpcValue> call_sei(std::string_view path, std::string method = "eth_chainId") {
    auto endpoint = sei(path);
    return testing::run_sync(runtime_, native_sei_rpc_call(endpoint, method, "[]"));
  }
  // GET of the server's bookkeeping, through a plain client.
  std::string server_get(std::string_view path) {
    // Uses the HTTP client directly, so the bookkeeping is not read through the RPC code under
    // test, with a body limit of 1 MiB of its own.
    auto client = http::HttpClient::create();
    http::HttpRequest request;
    request.url = server_->url(path);
    request.max_body_bytes = 1 << 20;
    auto response = testing::run_sync(runtime_, client->send(std::move(request)));
    EXPECT_TRUE(response.has_value());
    return {response->body.begin(), response->body.end()};
  }

  // An unexpected success becomes a text as well, so a comparison fails with a readable message
  // instead of reading an error that is not there.
  static std::string error_text(const Result<RpcValue>& result) {
    if (result) return "<no error>";
    return result.error().display();
  }

  static FaultServer* server_;
  async::Runtime runtime_;
};

FaultServer* EvmRpcTest::server_ = nullptr;

// The prefix which the payment errors expected in these tests have in common.
std::string not_final(std::string_view text) { return "payment is not final: " + std::string(text); }

TEST_F(EvmRpcTest, TheChainCheckPostsExactlyTheBodyAndOnlyContentType) {
  auto endpoint = evm("/answer/chain");
  // Has to run before the server is asked for "/last", which reports the request this line makes.
  EXPECT_TRUE(testing::run_sync(runtime_, check_evm_chain_id(endpoint)).has_value());
  auto document = records::JsonDocument::parse(server_get("/last"));
  ASSERT_TRUE(document.has_value());
  const JsonView last = document->root();
  EXPECT_EQ(last.member("method")->as_string(), "POST");
  EXPECT_EQ(last.member("body")->as_string(), R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})");
  std::vector<std::string> names;
  // The headers come as one flat list, name then value, hence the step of two and the value at i +
  // 1.
  const auto headers = last.member("headers")->elements();
  for (std::size_t i = 0; i < headers.size(); i += 2) {
    names.emplace_back(headers[i].as_string());
    if (headers[i].as_string() == "Content-Type") {
      EXPECT_EQ(headers[i + 1].as_string(), "application/json");
    }
  }
  // Comparing the whole list pins the order too, and fails on an added header such as User-Agent
  // or Accept.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
}

TEST_F(EvmRpcTest, TheChainCheckComparesTheChain) {
  struct Case {
    std::string path;
    std::uint64_t chain;
    std::string error;  // empty: passes
  };
  // The same answer, 0x531 = 1329, passes for chain 1329 and fails for 8453. A null result and a
  // number too wide for 64 bits have errors of their own, so neither is mistaken for a mismatch.
  const Case cases[] = {
      {"/answer/chain", 1329, ""},
      {"/answer/chain-padded", 1329, ""},
      {"/answer/chain", 8453, not_final("RPC chain ID does not match the wallet network")},
      {"/answer/null-result", 1329, not_final("RPC returned an invalid chain ID")},
      {"/answer/chain-wide", 1329, not_final("RPC chain ID exceeds u64")},
  };
  for (const auto& c : cases) {
    auto endpoint = evm(c.path, c.chain);
    auto checked = testing::run_sync(runtime_, check_evm_chain_id(endpoint));
    EXPECT_EQ(checked ? "" : checked.error().display(), c.error) << c.path;
  }
  // The native-SEI check words its mismatch differently, so it is tested by itself.
  auto native = sei("/answer/chain", 8453);
  EXPECT_EQ(testing::run_sync(runtime_, check_native_sei_chain_id(native)).error().display(),
            not_final("RPC chain ID does not match the native-SEI wallet network"));
}

TEST_F(EvmRpcTest, AnswersAreReadByTheirShape) {
  struct Case {
    std::string name;
    std::string evm;  // the ERC-20 family's error, or "" for a result
    // Empty here means that the native-SEI call is not made for this case, not that it succeeds.
    std::string sei;
  };
  // The ERC-20 family reports only the rejection. The native-SEI family appends the node's
  // message, or "request rejected" when there is no message text; an empty message is still a
  // text, so that error ends in ": ".
  const std::string rejected = not_final("RPC eth_chainId rejected the request");
  const std::string no_result = not_final("RPC eth_chainId returned no result");
  // Valid JSON of the wrong shape counts as having no result, while invalid JSON reports the
  // parser's message and column. In "bad-before-deep" the bad value is reported and not the depth,
  // because the parser stops at the first problem it meets.
  const Case cases[] = {
      {"null-error", rejected, rejected + ": request rejected"},
      {"error-object", rejected, rejected + ": nonce too low"},
      {"error-empty-message", rejected, rejected + ": "},
      {"error-text", rejected, rejected + ": request rejected"},
      {"error-number-message", rejected, rejected + ": request rejected"},
      {"error-no-message", rejected, rejected + ": request rejected"},
      {"array", no_result, no_result},
      {"object", no_result, no_result},
      {"number", no_result, no_result},
      {"string", no_result, no_result},
      {"empty", not_final("EOF while parsing a value at line 1 column 1"), ""},
      {"html", not_final("expected value at line 1 column 1"), ""},
      {"trailing", not_final("trailing characters at line 1 column 20"), ""},
      {"deep", not_final("recursion limit exceeded at line 1 column 129"), ""},
      {"deep-129", not_final("recursion limit exceeded at line 1 column 138"), ""},
      {"bad-before-deep", not_final("expected value at line 1 column 11"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(call_evm("/answer/" + c.name)), c.evm) << c.name;
    if (!c.sei.empty()) {
      EXPECT_EQ(error_text(call_sei("/answer/" + c.name)), c.sei) << c.name;
    }
  }
  // A result that is present but null is a success, unlike a missing one; callers get the null and
  // must judge it themselves.
  auto null_result = call_evm("/answer/null-result");
  ASSERT_TRUE(null_result.has_value());
  EXPECT_TRUE(null_result->view().is(JsonView::Kind::Null));
  // The accepted side of the depth limit, next to the refused "deep-129" above.
  auto deep = call_evm("/answer/deep-128");
  ASSERT_TRUE(deep.has_value()) << deep.error().display();
  EXPECT_TRUE(deep->view().is(JsonView::Kind::Array));
}

TEST_F(EvmRpcTest, TheBodyLimitHoldsDeclaredOrCounted) {
  const std::string limit = not_final("RPC response exceeds its limit");
  struct Case {
    std::string path;
    std::string error;
  };
  // The limit is 2 MiB = 2,097,152 bytes, inclusive: that size passes and one byte more is
  // refused, both with a length given and in chunks. "/stream" exceeds it without end in sight of
  // the limit.
  const Case cases[] = {
      {"/size/2097152/length", ""},     {"/size/2097152/chunked", ""},     {"/size/2097153/length", limit},
      {"/size/2097153/chunked", limit}, {"/size/2097153/declared", limit}, {"/stream", limit},
  };
  for (const auto& c : cases) {
    auto result = call_evm(c.path);
    EXPECT_EQ(result ? "" : result.error().display(), c.error) << c.path;
    if (result) {
      // The limit counts the whole body: the wrapper {"result":""} takes 13 bytes and the string
      // gets the rest.
      EXPECT_EQ(result->view().as_string().size(), 2'097'152u - 13);
    }
  }
}

// The process's peak resident memory in KiB (VmHWM), or nothing when it cannot be read.
std::optional<long> peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six characters of "VmHWM:" are cut off; stol then skips the blanks and stops at the
    // unit, so "VmHWM:  5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// A 64 MiB answer in 64 KiB chunks is refused at the limit holding no more than the limit and
// one chunk: the answer's buffer never moves while it fills.
TEST_F(EvmRpcTest, ARefusedStreamHoldsTheLimitAndOneChunkAtMost) {
  const auto endpoint = evm("/stream");
  // The first call sets up what the second one reuses (connection, handles, heap).
  EXPECT_EQ(error_text(testing::run_sync(runtime_, evm_rpc_call(endpoint, "eth_chainId", "[]"))),
            not_final("RPC response exceeds its limit"));
  // Writing 5 to clear_refs resets the peak resident size. The stream is a temporary, so it is
  // flushed and closed at the end of this statement, before the peak is read below.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const auto before = peak_kib();
  if (!before) GTEST_SKIP() << "no VmHWM in /proc/self/status";
  const auto refused = testing::run_sync(runtime_, evm_rpc_call(endpoint, "eth_chainId", "[]"));
  // Taken before the error text is built, so that the strings of the checks do not count towards
  // the peak.
  const long rise = *peak_kib() - *before;
  EXPECT_EQ(error_text(refused), not_final("RPC response exceeds its limit"));
  // (2,097,152 + 65,536) / 1024 = 2112 KiB. A buffer that grew by copying would hold its old and
  // new blocks together and could pass this.
  EXPECT_LE(rise, (2'097'152 + 65'536) / 1024) << "peak rose by " << rise << " KiB";
}

// A 4xx or 5xx status is an error that names the URL, and a code without a standard reason reads
// "<unknown status code>". Redirect answers raise no status error: the outcome depends on the
// body, which gives a result in one case and the parser's end-of-input error in the other.
TEST_F(EvmRpcTest, StatusesAndRedirects) {
  const std::string base = server_->url("");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/status/429", not_final("HTTP status client error (429 Too Many Requests) for url (" + base + "/status/429)")},
      {"/status/500",
       not_final("HTTP status server error (500 Internal Server Error) for url (" + base + "/status/500)")},
      {"/status/599",
       not_final("HTTP status server error (599 <unknown status code>) for url (" + base + "/status/599)")},
      {"/redirect/body", ""},
      {"/redirect/empty", not_final("EOF while parsing a value at line 1 column 1")},
  };
  for (const auto& c : cases) {
    auto result = call_evm(c.path);
    EXPECT_EQ(result ? "" : result.error().display(), c.error) << c.path;
  }
}

TEST_F(EvmRpcTest, RequestsGoToTheSerialisedUrl) {
  // "HTTP://LOCALHOST" style spellings are normalised; the request names the parsed form.
  const std::string port = server_->url("").substr(std::string("http://127.0.0.1:").size());
  auto endpoint =
      open_evm_wallet_rpc("HTTP://127.1:" + port + "/answer/./x/../error-object", 1, "0x" + std::string(40, '0'));
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->target.url.href(), "http://127.0.0.1:" + port + "/answer/error-object");
  auto result = testing::run_sync(runtime_, evm_rpc_call(*endpoint, "eth_chainId", "[]"));
  // The rejection is what "/answer/error-object" answers, so it shows that the folded path was the
  // one requested.
  EXPECT_EQ(error_text(result), not_final("RPC eth_chainId rejected the request"));
}

TEST_F(EvmRpcTest, AFailedConnectionIsToldApartAsUnreached) {
  // A port that was just free: nothing listens there.
  auto endpoint = open_native_sei_wallet_rpc("http://127.0.0.1:9/", 1329);
  ASSERT_TRUE(endpoint.has_value());
  // The lower-level call returns its failure with the unreached flag beside the error; the full
  // RPC call further down passes on the error text alone.
  auto posted = testing::run_sync(runtime_, post_rpc_request(endpoint->target, rpc_request_body("eth_chainId", "[]")));
  ASSERT_FALSE(posted.has_value());
  EXPECT_TRUE(posted.error().unreached);
  EXPECT_EQ(posted.error().error.display(), not_final("error sending request for url (http://127.0.0.1:9/)"));
  auto called = testing::run_sync(runtime_, native_sei_rpc_call(*endpoint, "eth_chainId", "[]"));
  EXPECT_EQ(error_text(called), not_final("error sending request for url (http://127.0.0.1:9/)"));

  // A status the caller judges itself reaches it; the reader parses the body.
  auto status = sei("/status/500");
  // Here a 500 is an answer and not a failure, whereas evm_rpc_call turns it into an error, as
  // StatusesAndRedirects shows.
  auto answered = testing::run_sync(runtime_, post_rpc_request(status.target, rpc_request_body("eth_chainId", "[]")));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->head.status, 500);
  // The answer is moved into the reader, so its status has to be checked before this line.
  EXPECT_TRUE(read_native_sei_rpc_response(std::move(*answered)).has_value());
}

TEST_F(EvmRpcTest, CancellingACallClosesItsConnectionAtOnce) {
  // The count covers the whole suite so far, so only a rise above this value says anything about
  // this test.
  const int closed_before = std::stoi(server_get("/closed"));
  auto endpoint = evm("/hang");
  // The coroutine uses the lambda's captured reference, so both attempt and endpoint must outlive
  // it; they do, as run_sync returns only when it has finished.
  auto attempt = [&endpoint]() -> async::awaitable<std::optional<Result<RpcValue>>> {
    // An empty optional means that the 300 ms ran out and the call was cancelled; a failed call
    // would come back as a filled one.
    co_return co_await async::with_deadline(evm_rpc_call(endpoint, "eth_chainId", "[]"),
                                            std::chrono::milliseconds(300));
  };
  EXPECT_FALSE(testing::run_sync(runtime_, attempt()).has_value());
  // The server sees the connection go well before any request deadline.
  for (int i = 0; i < 50 && std::stoi(server_get("/closed")) == closed_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(std::stoi(server_get("/closed")), closed_before);
}

TEST_F(EvmRpcTest, AGroupFailsWithItsFirstFailureAndKeepsMemberOrder) {
  auto good = evm("/answer/chain");
  auto big = evm("/size/2097153/length");
  auto hang = evm("/hang");
  {
    std::vector<async::awaitable<Result<RpcValue>>> members;
    // The member that gets no answer goes first: a group that awaited its members in turn would be
    // stuck here and not see the second one fail.
    members.push_back(evm_rpc_call(hang, "eth_getBalance", "[]"));
    members.push_back(evm_rpc_call(big, "eth_chainId", "[]"));
    members.push_back(evm_rpc_call(good, "eth_call", "[]"));
    const auto started = std::chrono::steady_clock::now();
    auto result = testing::run_sync(runtime_, rpc_join_group(std::move(members)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), not_final("RPC response exceeds its limit"));
    // Ten seconds is well under the 30 s request limit, so passing means that the group did not
    // wait for the hanging member to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // Null and "0x531" alternate, so results stored in the order of arrival, or shifted by one,
  // would show up at some index.
  auto null_answer = evm("/answer/null-result");
  std::vector<async::awaitable<Result<RpcValue>>> members;
  members.push_back(evm_rpc_call(null_answer, "eth_getBalance", "[]"));
  members.push_back(evm_rpc_call(good, "eth_chainId", "[]"));
  members.push_back(evm_rpc_call(null_answer, "eth_call", "[]"));
  members.push_back(evm_rpc_call(good, "eth_getTransactionCount", "[]"));
  auto result = testing::run_sync(runtime_, rpc_join_group(std::move(members)));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 4u);
  EXPECT_TRUE((*result)[0].view().is(JsonView::Kind::Null));
  EXPECT_EQ((*result)[1].view().as_string(), "0x531");
  EXPECT_TRUE((*result)[2].view().is(JsonView::Kind::Null));
  EXPECT_EQ((*result)[3].view().as_string(), "0x531");
}

// The 30 s limit: run by the "slow" label only (tests/native/wallet/tests.cmake).
TEST_F(EvmRpcTest, SlowTheLimitCoversTheHeadAndTheBody) {
  // Without the variable the test skips itself, so a plain run does not wait for two full time
  // limits.
  if (std::getenv("RUDED_SLOW_TESTS") == nullptr) GTEST_SKIP() << "label slow";
  const std::string base = server_->url("");
  // A limit that passes before the head is a send error naming the URL; one that passes during the
  // body is a body error without it.
  EXPECT_EQ(error_text(call_evm("/slow-head")), not_final("error sending request for url (" + base + "/slow-head)"));
  EXPECT_EQ(error_text(call_evm("/trickle")), not_final("request or response body error"));
}

}  // namespace
}  // namespace ruded::wallet
