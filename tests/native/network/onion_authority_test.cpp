#include "native/network/onion_authority.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::network {
namespace {

// 56 characters drawing on every byte class the rule allows.
const std::string kLabel = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
const std::string kHost = kLabel + ".onion";

TEST(OnionAuthorityTest, AcceptsAV3HostWithAnyNonZeroPort) {
  ASSERT_EQ(kHost.size(), 62u);
  for (const std::uint16_t port : {std::uint16_t{1}, std::uint16_t{80}, std::uint16_t{65535}}) {
    EXPECT_TRUE(validate_onion_authority(kHost, port).has_value()) << port;
  }
}

TEST(OnionAuthorityTest, RefusesEveryOtherFormWithOneMessage) {
  auto with = [](std::size_t index, char c) {
    std::string host = kHost;
    host[index] = c;
    return host;
  };
  const std::string cases[] = {
      with(3, 'D'),                       // upper-case letter
      with(3, '1'), with(3, '8'),         // digits outside 2..7
      with(3, '0'), with(3, '9'), with(3, '='),
      kHost + ".",                        // 63 bytes
      kHost + ":80",                      // port in the host
      kHost.substr(1),                    // 61 bytes
      kLabel + ".ONION",                  // upper-case suffix
      kLabel + "a.onio",                  // 62 bytes, wrong suffix
      "a.onion",                          // 7 bytes
      ".onion",                           // suffix only
      "",
      kLabel.substr(0, 54) + "\xc3\xa9" + ".onion",  // 62 bytes with a non-ASCII letter
  };
  for (const std::string& host : cases) {
    const auto result = validate_onion_authority(host, 80);
    ASSERT_FALSE(result.has_value()) << host;
    EXPECT_EQ(result.error().display(), "invalid protocol object: expected a v3 onion hostname and non-zero port");
  }
  EXPECT_FALSE(validate_onion_authority(kHost, 0).has_value());
}

}  // namespace
}  // namespace ruded::network
