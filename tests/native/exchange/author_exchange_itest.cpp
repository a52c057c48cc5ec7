// The catalogue client over real streams: the loopback Tor client against a small asyncio
// author service (author_server.py) that gives one canned answer per connection.
#include "native/exchange/author_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/records/canonical.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/test_catalog.hpp"

namespace ruded::exchange {
namespace {

using namespace std::chrono_literals;

// 52 + 4 = 56 base32 characters, the length of a version 3 onion name.
const std::string kOnion = std::string(52, 'q') + "2345.onion";

// Short time-outs and pauses, so failures and retries take a fraction of a second.
constexpr TorExchangeTimings kQuick{.connect = 2s, .write = 2s, .flush = 2s, .read = 1s, .retry_delay = 20ms};

// Content-Length is taken from the body, so these answers are consistent; the cases that need
// broken headers write them out by hand.
std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/cbor\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Runs the client against a service process that is started anew for each call of fetch, so the
// requests counted for one call do not mix with those of another.
class AuthorExchangeTest : public ::testing::Test {
 protected:
  struct Fetch {
    Result<records::PublisherCatalog> catalog;
    std::string requests;  // every request the service read, in order
    std::uint16_t port = 0;
  };

  // One fetch from a fresh service in `mode` answering `response`, at `now`.
  Fetch fetch(std::string_view mode, const std::string& response, std::uint64_t now = testing::kCatalogNow) {
    const testing::TempDir dir;
    testing::write_file(dir.path() / "response", response);
    // Created empty, so the file can be read afterwards even if the service recorded no request.
    testing::write_file(dir.path() / "requests", "");
    testing::ChildProcess service({"/usr/bin/python3",
                                   ruded::testing::test_dir() + "/native/exchange/author_server.py", std::string(mode),
                                   (dir.path() / "response").string(), (dir.path() / "requests").string()});
    // The first line the service prints is its port; waiting for it keeps the client from
    // connecting before there is one.
    const auto port = static_cast<std::uint16_t>(std::stoi(service.read_line()));
    network::LoopbackTorClient tor(runtime_.executor());
    auto transport = new_author_onion_client(tor, kOnion, port, kQuick);
    // ASSERT_TRUE would return without a value, which a function returning Fetch does not allow.
    EXPECT_TRUE(transport.has_value());
    auto catalog = testing::run_sync(runtime_, fetch_author_catalog(std::move(*transport), now));
    // Stopped before its record of requests is read; the text is copied out before the temporary
    // directory goes away on return.
    service.stop();
    return {std::move(catalog), testing::read_file(dir.path() / "requests"), port};
  }

  // Gives "accepted" for a success, so an unexpected one shows up as readable text in a failed
  // comparison.
  static std::string error_of(const Fetch& f) { return f.catalog ? "accepted" : f.catalog.error().display(); }
  // Counts the request lines: the search goes on one character after the last match, so three
  // requests in the file give 3.
  static std::size_t attempts(const Fetch& f) {
    std::size_t n = 0;
    for (std::size_t at = f.requests.find("GET "); at != std::string::npos; at = f.requests.find("GET ", at + 1)) ++n;
    return n;
  }

  async::Runtime runtime_;
  const records::PublisherCatalog catalog_ = testing::CatalogParts().build();
  // Encoded from catalog_, so it has to be declared after it.
  const std::string canonical_ = std::string(as_text(testing::canonical_bytes(catalog_)));
};

TEST_F(AuthorExchangeTest, FetchesAndChecksTheCatalogInOneRequest) {
  const Fetch f = fetch("answer", http_answer("200 OK", canonical_));
  ASSERT_TRUE(f.catalog.has_value()) << f.catalog.error().display();
  EXPECT_EQ(*f.catalog, catalog_);
  // The port is not 80, so the Host line names it.
  EXPECT_EQ(f.requests, "GET /v1/catalog HTTP/1.1\r\nHost: " + kOnion + ":" + std::to_string(f.port) +
                            "\r\nContent-Type: application/cbor\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Every failure of the stream or the parser is retried; the last attempt's text is the result.
TEST_F(AuthorExchangeTest, RetriesEachTransportAndParserFailureThreeTimes) {
  struct Case {
    std::string_view mode;
    std::string response;
    std::string_view expected;
  };
  // The first answer uses bare line feeds, so the blank line that ends HTTP headers is not found.
  // The byte ff cannot occur in UTF-8. The short body has 5 of the 10 bytes declared. The stalled
  // case has to wait out the one-second read time-out of kQuick in each attempt, which makes it
  // the slow one.
  const std::vector<Case> cases = {
      {"answer", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "network error: Author response has no HTTP headers"},
      {"answer", "HTTP/1.1 200 \xff\r\nContent-Length: 0\r\n\r\n",
       "network error: Author response headers are not UTF-8"},
      {"answer", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "network error: Author response has an invalid status"},
      {"answer", http_answer("500 Internal Server Error", ""), "network error: Author exchange returned HTTP 500"},
      {"answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "network error: chunked Author responses are unsupported"},
      {"answer", "HTTP/1.1 200 OK\r\n\r\n", "network error: Author response has no Content-Length"},
      {"answer", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "network error: Author response body is incomplete"},
      // Reading stops at the limit, so an answer above it arrives incomplete.
      {"answer", http_answer("200 OK", std::string(kAuthorResponseLimit + 2 * kAuthorReadChunk, 'x')),
       "network error: Author response body is incomplete"},
      {"stall", "", "network error: Tor response stalled"},
      {"reset", "", "network error: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    const Fetch f = fetch(c.mode, c.response);
    // Cut to 40 characters, as one of the answers is larger than the response limit and would
    // flood the output.
    EXPECT_EQ(error_of(f), c.expected) << c.mode << " " << c.response.substr(0, 40);
    EXPECT_EQ(attempts(f), 3U) << c.expected;
  }
}

// The same reset with no answer before it is a failure and is retried, as in the table above. Here
// the declared length has already arrived, so the exchange counts as complete and one request is
// enough.
TEST_F(AuthorExchangeTest, TakesAStreamBrokenAfterTheAnswerAsItsEnd) {
  const Fetch f = fetch("reset", http_answer("200 OK", canonical_));
  ASSERT_TRUE(f.catalog.has_value()) << f.catalog.error().display();
  EXPECT_EQ(*f.catalog, catalog_);
  EXPECT_EQ(attempts(f), 1U);
}

TEST_F(AuthorExchangeTest, ReportsABadCatalogAfterOneExchange) {
  // Too early a clock: the head manifest was issued more than 300 s after it.
  const std::uint64_t early = testing::kCatalogNow - 1'000;
  // The rule check is run directly with the same clock to get the expected text, so this test does
  // not depend on its wording.
  const auto rule = check_publisher_catalog(catalog_, early);
  ASSERT_FALSE(rule.has_value());
  const Fetch broken = fetch("answer", http_answer("200 OK", canonical_), early);
  EXPECT_EQ(error_of(broken), rule.error().display());
  // The catalogue arrived whole, and asking again would bring the same bytes, so a failed rule or
  // decoding is not retried.
  EXPECT_EQ(attempts(broken), 1U);

  // The byte a0 is an empty CBOR map: a valid item, but with none of the catalogue's fields.
  const Fetch undecodable = fetch("answer", http_answer("200 OK", "\xa0"));
  // The label "invalid protocol object: " is 25 characters long; the decoder's own words after it
  // are left open.
  EXPECT_EQ(error_of(undecodable).substr(0, 25), "invalid protocol object: ");
  EXPECT_EQ(attempts(undecodable), 1U);
}

TEST_F(AuthorExchangeTest, ReportsARefusedConnectionAfterThreeAttempts) {
  network::LoopbackTorClient tor(runtime_.executor());
  // A port nothing listens on: bind one and let it go.
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port. This constructor also listens, so the inner scope
    // has to close the acceptor before the fetch; otherwise the connection would be accepted by
    // the system and not refused.
    boost::asio::ip::tcp::acceptor probe(runtime_.executor(),
                                         boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  auto transport = new_author_onion_client(tor, kOnion, port, kQuick);
  ASSERT_TRUE(transport.has_value());
  auto catalog = testing::run_sync(runtime_, fetch_author_catalog(std::move(*transport), testing::kCatalogNow));
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().display(), "network error: Connection refused");
}

}  // namespace
}  // namespace ruded::exchange
