#include "native/exchange/author_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::exchange {
namespace {

// 56 lowercase characters and the suffix are enough for the hostname rule tested below; the same
// name with capital letters is refused.
const std::string kOnion = std::string(56, 'a') + ".onion";

// Waits until cancelled.
async::awaitable<void> hang() {
  // One hour is far beyond the 30 ms limits used below, so the timer does not expire within a
  // test. Cancellation makes the wait throw, so nothing after a co_await of hang() runs. The timer
  // lives in the coroutine's frame and goes with it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The stage that hangs. The stages before it succeed at once, so the timeout reported can be
// traced to that one.
enum class Stage { Connect, Write, Flush };

// A Tor client whose connection, or whose streams' write or flush, never finishes: the
// stages a loopback connection cannot be made to hang in.
class HangingTor final : public network::TorClient {
 public:
  explicit HangingTor(Stage stage) : stage_(stage) {}
  // The copy hangs at the same stage but starts its own count at zero; connections made through it
  // do not show in this object's connects.
  std::shared_ptr<TorClient> isolated() override { return std::make_shared<HangingTor>(stage_); }
  async::awaitable<Result<std::unique_ptr<network::TorStream>>> connect(std::string, std::uint16_t) override {
    // Counted before the hang, so an attempt that never gets its connection is counted too.
    ++connects;
    if (stage_ == Stage::Connect) co_await hang();
    co_return std::unique_ptr<network::TorStream>(std::make_unique<Stream>(stage_));
  }
  int connects = 0;

 private:
  class Stream final : public network::TorStream {
   public:
    explicit Stream(Stage stage) : stage_(stage) {}
    async::awaitable<Result<void>> write_all(ByteView) override {
      if (stage_ == Stage::Write) co_await hang();
      co_return Result<void>{};
    }
    async::awaitable<Result<void>> flush() override {
      if (stage_ == Stage::Flush) co_await hang();
      co_return Result<void>{};
    }
    async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }

   private:
    Stage stage_;
  };
  Stage stage_;
};

// Each row is one rule of the response parser at its edge; the bodies are "abc" unless
// the row says otherwise.
TEST(AuthorExchangeTest, ParsesResponsesByTheirExactRules) {
  struct Case {
    std::string_view name;
    std::string raw;
    std::string_view expected;  // the body, or the error's display
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Some rows guard arithmetic. 65736 is 65536 + 200 and would pass as status 200 if cut to 16
  // bits. 18446744073709551615 still fits 64 bits, so it counts as a length and the body is found
  // incomplete, while one more no longer parses and counts as no length. Others fix the order of
  // checks: a 404 that is also chunked reports its status. Line ends within the headers may be a
  // bare LF, but the headers end only at CR LF CR LF.
  const std::vector<Case> cases = {
      {"plain", ok + "Content-Length: 3\r\n\r\nabc", "abc"},
      {"name in any case", ok + "cOnTeNt-LeNgTh: 3\r\n\r\nabc", "abc"},
      {"value trimmed, plus sign", ok + "Content-Length:\t +3 \r\n\r\nabc", "abc"},
      {"first usable line", ok + "Content-Length: three\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"empty body", ok + "Content-Length: 0\r\n\r\n", ""},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"status 299", "HTTP/1.1 299 Fine\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"status with plus", "HTTP/1.1 +200\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"white space runs", "HTTP/1.1 \t 200\xc2\xa0OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"version not examined", "garbage 200\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"chunked needs its space", ok + "Transfer-Encoding:chunked\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"space before colon", ok + "Content-Length : 3\r\n\r\nabc",
       "network error: Author response has no Content-Length"},
      {"space before name", ok + " Content-Length: 3\r\n\r\nabc",
       "network error: Author response has no Content-Length"},
      {"negative length", ok + "Content-Length: -3\r\n\r\nabc", "network error: Author response has no Content-Length"},
      {"no length", ok + "Server: x\r\n\r\nabc", "network error: Author response has no Content-Length"},
      {"chunked in capitals", ok + "TRANSFER-ENCODING: CHUNKED\r\nContent-Length: 3\r\n\r\nabc",
       "network error: chunked Author responses are unsupported"},
      {"status 300", "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author exchange returned HTTP 300"},
      {"status 199", "HTTP/1.1 199 x\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author exchange returned HTTP 199"},
      {"status 404 before chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n",
       "network error: Author exchange returned HTTP 404"},
      {"no status piece", "HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author response has an invalid status"},
      {"empty status line", "\r\n\r\n", "network error: Author response has an invalid status"},
      {"minus status", "HTTP/1.1 -200\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author response has an invalid status"},
      {"status above 16 bits", "HTTP/1.1 65736\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author response has an invalid status"},
      {"status with letters", "HTTP/1.1 2OO\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author response has an invalid status"},
      {"body one longer", ok + "Content-Length: 3\r\n\r\nabcd", "network error: Author response body is incomplete"},
      {"body one shorter", ok + "Content-Length: 3\r\n\r\nab", "network error: Author response body is incomplete"},
      {"length near 2^64", ok + "Content-Length: 18446744073709551615\r\n\r\nabc",
       "network error: Author response body is incomplete"},
      {"length above 2^64", ok + "Content-Length: 18446744073709551616\r\n\r\nabc",
       "network error: Author response has no Content-Length"},
      {"LF LF only", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "network error: Author response has no HTTP headers"},
      {"shorter than 4 bytes", "\r\n\r", "network error: Author response has no HTTP headers"},
      {"nothing", "", "network error: Author response has no HTTP headers"},
      {"headers not UTF-8", ok + "X: \xff\r\nContent-Length: 3\r\n\r\nabc",
       "network error: Author response headers are not UTF-8"},
      {"body need not be UTF-8", ok + "Content-Length: 1\r\n\r\n\xff", "\xff"},
  };
  for (const auto& c : cases) {
    auto body = parse_author_http_response(as_bytes(c.raw));
    // Body and error text share one string, so a row expecting a body also fails, with the error
    // shown, when the parser refuses the response.
    const std::string got = body ? std::string(as_text(*body)) : body.error().display();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(AuthorExchangeTest, FormatsTheCatalogRequest) {
  // The host goes into the header as given, port included; whether a port belongs there is settled
  // by the client's host(), tested next.
  EXPECT_EQ(format_catalog_request("h.onion:8080"),
            "GET /v1/catalog HTTP/1.1\r\nHost: h.onion:8080\r\nContent-Type: application/cbor\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(AuthorExchangeTest, NamesThePortInTheHostHeaderUnlessItIs80) {
  boost::asio::io_context context;
  // The context is never run: the address is accepted or refused while the client is being
  // created, before any connection.
  network::LoopbackTorClient tor(context.get_executor());
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  // One text covers a zero port, capital letters and a name that is no onion address, so the
  // caller cannot tell from it which part was wrong.
  const std::string refused = "invalid protocol object: expected a v3 onion hostname and non-zero port";
  const std::vector<Case> cases = {
      {kOnion, 80, kOnion},       {kOnion, 8080, kOnion + ":8080"},
      {kOnion, 0, refused},       {std::string(56, 'A') + ".onion", 80, refused},
      {"localhost", 80, refused},
  };
  for (const auto& c : cases) {
    auto transport = new_author_onion_client(tor, c.host, c.port);
    EXPECT_EQ(transport ? (*transport)->host() : transport.error().display(), c.expected) << c.host << ":" << c.port;
  }
}

TEST(AuthorExchangeTest, BoundsConnectWriteAndFlushAndRetriesThem) {
  struct Case {
    Stage stage;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {Stage::Connect, "network error: Tor connection timed out"},
      {Stage::Write, "network error: Tor request write timed out"},
      {Stage::Flush, "network error: Tor request flush timed out"},
  };
  async::Runtime runtime;
  using std::chrono::milliseconds;
  // Short limits keep the test quick: a case waits about 30 ms per attempt plus 1 ms between
  // attempts. The limits are separate, which lets each stage report its own text.
  const TorExchangeTimings quick{.connect = milliseconds(30),
                                 .write = milliseconds(30),
                                 .flush = milliseconds(30),
                                 .retry_delay = milliseconds(1)};
  for (const auto& c : cases) {
    // Shared with the transport, because the transport is moved into the fetch and the count is
    // read after that has ended.
    auto tor = std::make_shared<HangingTor>(c.stage);
    auto transport = std::make_unique<TorAuthorTransport>(kOnion, tor, 80, quick);
    auto catalog = testing::run_sync(runtime, fetch_author_catalog(std::move(transport), 0));
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error().display(), c.expected);
    // Holds for the write and flush cases as well: a retry opens a new connection instead of using
    // the stalled stream again.
    EXPECT_EQ(tor->connects, kAuthorExchangeAttempts);
  }
}

}  // namespace
}  // namespace ruded::exchange
