/*
 * Checks how a blob's address is built from a hosting base URL, and which URLs pass the rule of
 * https anywhere or http on loopback. Both tests walk a table, parse each URL with Boost.URL and
 * hand the parsed form to the function under test. Parsing is asserted first, because the result
 * is dereferenced straight after.
 */
#include "native/storage/blob_url.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <string>

namespace ruded::storage {
namespace {

// Bytes 0 to 31 in order, so a swapped or dropped byte shows in the hex. kHex is spelled out by
// hand to keep the expected text independent of the code tested.
Bytes32 counting_hash() {
  Bytes32 hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  return hash;
}
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(HostedBlobUrlTest, ResolvesBlobAgainstTheBase) {
  struct Case {
    const char* base;
    std::string want;
  };
  const Case cases[] = {
      {"https://cdn.example/ciphertext/", "https://cdn.example/ciphertext/blob/" + kHex},
      {"https://cdn.example/ciphertext", "https://cdn.example/blob/" + kHex},  // last segment replaced
      {"https://cdn.example/", "https://cdn.example/blob/" + kHex},
      {"https://cdn.example/a/?q=1#f", "https://cdn.example/a/blob/" + kHex},  // query and fragment dropped
      {"http://127.0.0.1:8080/x/", "http://127.0.0.1:8080/x/blob/" + kHex},
  };
  for (const Case& c : cases) {
    auto base = boost::urls::parse_uri(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    auto url = hosted_blob_url(*base, counting_hash());
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->buffer(), c.want) << c.base;
  }
}

// The two answers are checked separately because neither implies the other: ftp on localhost is
// loopback yet fails on its scheme, while https on a remote host passes without being loopback.
// Hosts are compared after decoding and without regard to case, so %6Cocalhost counts as
// localhost.
TEST(HttpsOrLoopbackTest, AcceptsHttpsAnywhereAndHttpOnlyOnThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
    bool passes;
  };
  const Case cases[] = {
      {"https://storage.example/b/", false, true},
      {"HTTPS://storage.example/", false, true},
      {"http://storage.example/", false, false},
      {"http://localhost/", true, true},
      {"http://LocalHost:9000/", true, true},
      {"http://%6Cocalhost/", true, true},
      {"http://127.0.0.1:1/", true, true},
      {"http://[::1]:8080/", true, true},
      {"http://[0:0:0:0:0:0:0:1]/", true, true},
      {"http://[0000::0001]/", true, true},
      {"https://[::1]/", true, true},
      // Other spellings of a loopback address, and other loopback addresses, are not this rule's.
      {"http://127.0.0.2/", false, false},
      {"http://127.1/", false, false},
      {"http://localhost./", false, false},
      {"http://localhost.example/", false, false},
      {"http://[::ffff:127.0.0.1]/", false, false},
      {"http://[::2]/", false, false},
      {"ftp://localhost/", true, false},
      {"file:///etc/passwd", false, false},
  };
  for (const Case& c : cases) {
    auto url = boost::urls::parse_absolute_uri(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.url;
    EXPECT_EQ(is_https_or_loopback(*url), c.passes) << c.url;
  }
}

}  // namespace
}  // namespace ruded::storage
