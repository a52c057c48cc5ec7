/*
 * Checks the parts of delivery to the discovery index that need no server: how a Retry-After value
 * becomes a wait, which index URLs are accepted and how they are normalised, and the size limit on
 * an announcement. The last test drives the two sending coroutines on a small runtime, with inputs
 * that fail before a connection is made. Refusals are compared by their full text, so rewording an
 * error breaks these tests.
 */
#include "native/author/discovery_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "announcement_fixture.hpp"
#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::author {
namespace {

using testing::announcement_of;
using testing::kAnnouncedAt;

TEST(RetryAfterTest, ReadsWholeSecondsAndFallsBackToThirty) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // The result stays within 1 to 300: 0 is raised to 1 and 301 is cut to 300. Text that is not a
  // whole number, or does not fit in 64 bits, gives 30. So 18446744073709551615, the largest u64,
  // parses and is capped at 300, while one more overflows and gives 30.
  const Case cases[] = {
      {std::nullopt, 30},
      {"", 30},
      {"   ", 30},
      {"abc", 30},
      {"-5", 30},
      {"1.5", 30},
      {"+", 30},
      {"++1", 30},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30},
      {"99999999999999999999", 30},
      {"18446744073709551616", 30},
      {"7\x01", 30},
      {"7\xc3\xa9", 30},
      {"0", 1},
      {"+0", 1},
      {"7", 7},
      {"+7", 7},
      {" \t12 ", 12},
      {"300", 300},
      {"301", 300},
      {"18446744073709551615", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << (c.value ? "'" + *c.value + "'" : "absent");
  }
}

TEST(DiscoveryIndexUrlTest, AllowsHttpsAndLoopbackHttpAndEndsThePathWithASlash) {
  struct Case {
    const char* input;
    const char* base;  // the normalised base, or the error's display text
    const char* announcements;
  };
  const std::string https = "network error: discovery index must use HTTPS, except on loopback";
  const std::string invalid = "network error: invalid discovery index URL";
  const Case cases[] = {
      {"http://localhost:8080", "http://localhost:8080/", "http://localhost:8080/v1/announcements"},
      {"http://LOCALHOST/", "http://localhost/", "http://localhost/v1/announcements"},
      {"http://127.0.0.1/base", "http://127.0.0.1/base/", "http://127.0.0.1/base/v1/announcements"},
      {"http://127.1/base/", "http://127.0.0.1/base/", "http://127.0.0.1/base/v1/announcements"},
      {"http://[::1]:9/", "http://[::1]:9/", "http://[::1]:9/v1/announcements"},
      {"https://index.example/base", "https://index.example/base/", "https://index.example/base/v1/announcements"},
      {"https://index.example/base/", "https://index.example/base/", "https://index.example/base/v1/announcements"},
      {"https://10.0.0.1", "https://10.0.0.1/", "https://10.0.0.1/v1/announcements"},
      {"http://10.0.0.1/", https.c_str(), nullptr},
      {"http://127.0.0.2/", https.c_str(), nullptr},
      {"http://index.example/", https.c_str(), nullptr},
      {"http://localhost.example/", https.c_str(), nullptr},
      {"ftp://localhost/", https.c_str(), nullptr},
      {"mailto:index@example.org", https.c_str(), nullptr},
      {"https://user@index.example/", invalid.c_str(), nullptr},
      {"https://:secret@index.example/", invalid.c_str(), nullptr},
      {"http://user@localhost/", invalid.c_str(), nullptr},
      {"https://index.example/?q=1", invalid.c_str(), nullptr},
      {"https://index.example/?", invalid.c_str(), nullptr},
      {"https://index.example/#top", invalid.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    auto url = network::parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    auto client = validate_discovery_index_url(std::move(*url));
    if (c.announcements == nullptr) {
      ASSERT_FALSE(client) << c.input;
      EXPECT_EQ(client.error().display(), c.base) << c.input;
      continue;
    }
    ASSERT_TRUE(client) << c.input << ": " << client.error().display();
    EXPECT_EQ(client->base.href(), c.base) << c.input;
    // Resolving a relative path replaces whatever follows the last slash of the base. Without the
    // added slash, a base path of /base would give /v1/announcements instead of
    // /base/v1/announcements.
    auto joined = network::parse_url(kAnnouncementsPath, &client->base);
    ASSERT_TRUE(joined) << c.input;
    EXPECT_EQ(joined->href(), c.announcements) << c.input;
  }
}

TEST(DiscoveryAnnouncementSizeTest, SendsUpToTheLimitAndRefusesOneByteMore) {
  EXPECT_TRUE(check_announcement_size(kAnnouncementSizeLimit).has_value());
  const auto refused = check_announcement_size(kAnnouncementSizeLimit + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid protocol object: discovery announcement exceeds its size limit");
}

TEST(DiscoveryDeliveryTest, ChecksEachAttemptAgainstItsOwnClockBeforeConnecting) {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // Nothing listens on port 1: a request that went out would fail with the connection.
  auto client = validate_discovery_index_url(*network::parse_url("http://127.0.0.1:1/"));
  ASSERT_TRUE(client);
  const ruded::testing::TestPublisher publisher;
  // Stamped 301 past the clock reading handed to the post below, which is too far ahead to be
  // accepted. The metadata error, in place of a connection error, shows that this check comes
  // first.
  const SignedAnnouncement ahead = announcement_of(publisher, "Departure", kAnnouncedAt + 301);
  const auto refused = ruded::testing::run_sync(runtime, post_discovery_announcement(*client, ahead, kAnnouncedAt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid protocol object: invalid discovery announcement metadata or publisher binding");

  DiscoveryPacing pacing;
  // A clock that cannot be read ends the delivery, and its text comes back unchanged, with no
  // prefix added.
  pacing.clock = []() -> std::expected<std::uint64_t, std::string> { return std::unexpected("clock unreadable"); };
  const SignedAnnouncement list[] = {announcement_of(publisher, "Departure")};
  const auto sent = ruded::testing::run_sync(runtime, send_discovery_announcements(*client, list, pacing));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "clock unreadable");
}

}  // namespace
}  // namespace ruded::author
