/*
 * Runs whole deliveries against a local HTTP index, which answers from a scripted list of replies
 * and keeps the requests it received. The fixture validates the index URL into a client, then
 * sends a list of announcements with a fixed clock and a sleep that only records its delay. The
 * tests compare the returned error, the recorded waits and the requests in arrival order. Together
 * they pin down which replies accept an announcement, which are retried and which end the list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "announcement_fixture.hpp"
#include "native/async/runtime.hpp"
#include "native/author/discovery_client.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/discovery_index.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"

namespace ruded::author {
namespace {

using ruded::testing::DiscoveryIndex;
using ruded::testing::IndexReply;
using testing::announcement_of;

IndexReply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return IndexReply{code, std::move(headers)};
}
IndexReply rate_limited(std::string retry_after) { return status(429, {{"Retry-After", std::move(retry_after)}}); }

class DiscoveryDeliveryTest : public ::testing::Test {
 protected:
  // The options carry the CA file, so one index can be approached with or without trust in its
  // certificate. The check is EXPECT_TRUE because a fatal assertion cannot be used in a function
  // that returns a value.
  DiscoveryClient client(const DiscoveryIndex& index, std::string_view path = "/",
                         DiscoveryClientOptions options = {}) {
    auto made = validate_discovery_index_url(*network::parse_url(index.url(path)), options);
    EXPECT_TRUE(made) << made.error().display();
    return std::move(*made);
  }

  // The delivery with a fixed clock; the waits are recorded, not slept.
  std::expected<void, std::string> send(const DiscoveryClient& to, const std::vector<SignedAnnouncement>& list) {
    DiscoveryPacing pacing;
    pacing.clock = []() -> std::expected<std::uint64_t, std::string> { return testing::kAnnouncedAt; };
    // Recording in place of sleeping keeps waits of up to 300 seconds out of the test's run time.
    // The lambda writes to waits_ through this, so the values add up over all the sends of one
    // test.
    pacing.sleep = [this](std::chrono::seconds delay) -> async::awaitable<void> {
      waits_.push_back(delay.count());
      co_return;
    };
    return ruded::testing::run_sync(runtime_, send_discovery_announcements(to, list, pacing));
  }

  std::vector<SignedAnnouncement> chapters(std::initializer_list<const char*> titles) const {
    std::vector<SignedAnnouncement> list;
    for (const char* title : titles) list.push_back(announcement_of(publisher_, title));
    return list;
  }

  // Chapter titles in the order the requests arrived; a resent announcement shows up once for each
  // attempt.
  static std::vector<std::string> titles(const DiscoveryIndex& index) {
    std::vector<std::string> seen;
    for (const auto& request : index.requests()) seen.push_back(request.decoded.at("payload").at("chapter_title"));
    return seen;
  }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  ruded::testing::TempDir dir_;
  ruded::testing::TestPublisher publisher_;
  std::vector<std::int64_t> waits_;
};

TEST_F(DiscoveryDeliveryTest, PostsEachAnnouncementsCanonicalBytesInOrderUnderTheBasePath) {
  DiscoveryIndex index(dir_.path());
  const auto list = chapters({"Departure", "Harbour"});
  // Both spellings of the base must lead to one path. The two rounds give four requests, and i % 2
  // below maps request 2 back to Departure and request 3 to Harbour.
  for (const char* base : {"/base", "/base/"}) {
    ASSERT_TRUE(send(client(index, base), list));
  }
  const auto requests = index.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/base/v1/announcements");
    EXPECT_EQ(request.content_type, "application/cbor");
    EXPECT_TRUE(request.canonical) << request.body_hex;
    EXPECT_EQ(request.body_hex, encoding::hex_encode(ruded::testing::canonical_bytes(list[i % 2])));
    EXPECT_EQ(request.decoded.at("kind"), "discovery-announcement");
    // A 32-byte value goes out as an array of 32 small integers.
    const auto& key = publisher_.root().public_key;
    EXPECT_EQ(request.decoded.at("signer_public_key"), nlohmann::json(std::vector<int>(key.begin(), key.end())));
  }
  EXPECT_EQ(titles(index), (std::vector<std::string>{"Departure", "Harbour", "Departure", "Harbour"}));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DiscoveryDeliveryTest, CountsEveryStatusOutsideFourAndFiveHundredsAsAcceptedAndNeverFollowsARedirect) {
  struct Case {
    int status;
    const char* error;  // null: accepted
  };
  // Only the 4xx and 5xx replies fail the delivery; a 302 or 308 counts as accepted. 599 has no
  // standard reason phrase, hence the placeholder in its text.
  const Case cases[] = {
      {200, nullptr},
      {201, nullptr},
      {204, nullptr},
      {302, nullptr},
      {308, nullptr},
      {400, "network error: HTTP status client error (400 Bad Request) for url (URL)"},
      {404, "network error: HTTP status client error (404 Not Found) for url (URL)"},
      {500, "network error: HTTP status server error (500 Internal Server Error) for url (URL)"},
      {599, "network error: HTTP status server error (599 <unknown status code>) for url (URL)"},
  };
  std::vector<IndexReply> replies;
  // Every reply carries a Location, so a client that followed redirects would make a further
  // request and break the count below.
  for (const Case& c : cases) replies.push_back(status(c.status, {{"Location", "/elsewhere"}}));
  DiscoveryIndex index(dir_.path(), replies);
  const DiscoveryClient to = client(index);
  const std::string url = index.url("/v1/announcements");
  for (const Case& c : cases) {
    const auto sent = send(to, chapters({"Departure"}));
    if (c.error == nullptr) {
      EXPECT_TRUE(sent) << c.status << ": " << sent.error();
      continue;
    }
    std::string expected = c.error;
    // The index's address is known only at run time, so it is filled in here. The search is
    // case-sensitive and passes over the lower-case url that comes first.
    expected.replace(expected.find("URL"), 3, url);
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error(), expected);
  }
  // One request per case: no redirect was followed to /elsewhere.
  const auto requests = index.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) EXPECT_EQ(request.path, "/v1/announcements");
}

TEST_F(DiscoveryDeliveryTest, AFailureEndsTheListAndLeavesTheLaterAnnouncementsUnsent) {
  DiscoveryIndex index(dir_.path(), {status(202), status(500)});
  const auto sent = send(client(index), chapters({"Departure", "Harbour", "Lighthouse"}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(titles(index), (std::vector<std::string>{"Departure", "Harbour"}));
}

TEST_F(DiscoveryDeliveryTest, FourRateLimitsInARowEndTheListWithTheLastDelayUnwaited) {
  // An announcement gets four attempts with three waits between them. The fourth 429 is final, so
  // its 9 seconds appear in the error but not in waits_, and Harbour is never tried.
  DiscoveryIndex index(dir_.path(), {rate_limited("1"), rate_limited("2"), rate_limited("3"), rate_limited("9")});
  const auto sent = send(client(index), chapters({"Departure", "Harbour"}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "network rate limited; retry after 9s");
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(titles(index), (std::vector<std::string>(4, "Departure")));
}

TEST_F(DiscoveryDeliveryTest, ARateLimitOnTheSecondAnnouncementResendsOnlyThatOne) {
  // The script ends after two replies, and the index accepts what follows: Departure takes the
  // 202, Harbour the 429 and then a second attempt, and Lighthouse passes at once.
  DiscoveryIndex index(dir_.path(), {status(202), rate_limited("5")});
  ASSERT_TRUE(send(client(index), chapters({"Departure", "Harbour", "Lighthouse"})));
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(titles(index), (std::vector<std::string>{"Departure", "Harbour", "Harbour", "Lighthouse"}));
}

TEST_F(DiscoveryDeliveryTest, ReadsTheFirstRetryAfterHeaderAsTheServerSentIt) {
  // Each group of three is one announcement's three waits; the fourth reply accepts it.
  DiscoveryIndex index(
      dir_.path(), {status(429), rate_limited(""), rate_limited("  12  "), status(202),
                    rate_limited("Wed, 21 Oct 2015 07:28:00 GMT"), rate_limited("1.5"), rate_limited("0"), status(202),
                    status(429, {{"Retry-After", "4"}, {"Retry-After", "8"}}), rate_limited("301"),
                    rate_limited("7\xc3\xa9"), status(202)});
  ASSERT_TRUE(send(client(index), chapters({"Departure", "Harbour", "Lighthouse"})));
  // Nine waits in one delivery succeed because the allowance of three starts afresh with each
  // announcement. In the third group the first of two headers wins (4, not 8), 301 is capped at
  // 300 and the non-ASCII value falls back to 30.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{30, 30, 12, 30, 30, 1, 4, 300, 30}));
}

TEST_F(DiscoveryDeliveryTest, ReachesAnHttpsIndexThroughItsCertificateAndRefusesAnUntrustedOne) {
  DiscoveryIndex index(dir_.path(), {}, {}, /*tls=*/true);
  ASSERT_TRUE(send(client(index, "/", {.ca_file = index.ca_file()}), chapters({"Departure"})));
  // No CA file is given this time, so the certificate is refused before a request is sent, and the
  // index still holds only Departure.
  const auto untrusted = send(client(index), chapters({"Harbour"}));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("network error: ")) << untrusted.error();
  EXPECT_EQ(titles(index), (std::vector<std::string>{"Departure"}));
}

TEST_F(DiscoveryDeliveryTest, AnUnreachableIndexIsANetworkError) {
  auto to = validate_discovery_index_url(
      *network::parse_url("http://127.0.0.1:" + std::to_string(ruded::testing::free_port()) + "/"));
  ASSERT_TRUE(to);
  const auto sent = send(*to, chapters({"Departure"}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("network error: ")) << sent.error();
}

}  // namespace
}  // namespace ruded::author
