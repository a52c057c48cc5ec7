/*
 * Checks how a publisher's host and port become share links and HTTP clients. Both routes apply
 * the v3 onion host rule before building anything, and a counting Tor client shows whether a
 * handle was taken. No test opens a connection.
 */
#include "native/network/onion_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/exchange/author_exchange.hpp"
#include "native/network/onion_authority.hpp"

namespace ruded::network {
namespace onion_endpoint_test {

const std::string kHost = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
const Bytes32 kPublisher = [] {
  Bytes32 id{};
  id.fill(0x11);
  return id;
}();
const Bytes32 kChapter = [] {
  Bytes32 id{};
  id.fill(0x22);
  return id;
}();

// Counts the isolated handles taken; connects nowhere.
class CountingTorClient final : public TorClient {
 public:
  // Counts on this object only; the handle returned is a new client with its own count of zero.
  std::shared_ptr<TorClient> isolated() override {
    ++handles_taken;
    return std::make_shared<CountingTorClient>();
  }
  // Fails on every call, so a client that is built successfully has not needed a connection.
  async::awaitable<Result<std::unique_ptr<TorStream>>> connect(std::string, std::uint16_t) override {
    co_return fail(NativeError::network("not connected"));
  }
  int handles_taken = 0;
};

TEST(OnionEndpointTest, AnnouncementChapterLinkNamesPublisherHostAndChapter) {
  auto link = announcement_chapter_link(kPublisher, kHost, kChapter);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (ShareLink{kHost, kPublisher, kChapter}));
}

TEST(OnionEndpointTest, AnnouncementChapterLinkRefusesAHostTheRuleRefuses) {
  // Hosts of 61 and 65 characters, then one of the right length with an upper-case letter.
  for (const std::string& host : {kHost.substr(1), kHost + ":80", std::string("A") + kHost.substr(1)}) {
    auto link = announcement_chapter_link(kPublisher, host, kChapter);
    ASSERT_FALSE(link) << host;
    EXPECT_EQ(link.error().display(), "invalid protocol object: expected a v3 onion hostname and non-zero port");
  }
}

TEST(OnionEndpointTest, AuthorOnionClientAuthorityNamesAPortOtherThan80) {
  struct Case {
    std::uint16_t port;
    std::string authority;
  };
  // Port 80 is HTTP's default and is left out of the authority; 443 is written out like the
  // others.
  const Case cases[] = {{80, kHost}, {443, kHost + ":443"}, {8080, kHost + ":8080"}, {1, kHost + ":1"}};
  for (const auto& c : cases) {
    CountingTorClient tor;
    auto client = exchange::new_author_onion_client(tor, kHost, c.port);
    ASSERT_TRUE(client) << c.port;
    EXPECT_EQ((*client)->onion_host(), kHost);
    EXPECT_EQ((*client)->host(), c.authority);
    EXPECT_EQ((*client)->port(), c.port);
    EXPECT_EQ(onion_authority_text(kHost, c.port), c.authority);
    EXPECT_EQ(tor.handles_taken, 1);
  }
}

TEST(OnionEndpointTest, ARefusedAuthorityTakesNoTorHandle) {
  struct Case {
    std::string host;
    std::uint16_t port;
  };
  // A zero port, a host one byte short and one a byte too long from its trailing dot. The count of
  // 0 below shows that the check comes before isolated() is called.
  const Case cases[] = {{kHost, 0}, {kHost.substr(1), 80}, {kHost + ".", 80}};
  for (const auto& c : cases) {
    CountingTorClient tor;
    auto client = exchange::new_author_onion_client(tor, c.host, c.port);
    ASSERT_FALSE(client) << c.host << " " << c.port;
    EXPECT_EQ(client.error().message(), kInvalidOnionAuthority);
    EXPECT_EQ(tor.handles_taken, 0);
  }
}

}  // namespace onion_endpoint_test
}  // namespace ruded::network
