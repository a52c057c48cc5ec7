/*
 * Parses a table of URLs and checks for each whether names_this_machine counts its host as this
 * machine.
 */
#include "native/storage/presigned_blob_store.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <string_view>
#include <vector>

namespace ruded::storage {
namespace {

// Every spelling by which the HTTP client would reach this machine counts; other hosts,
// the private ranges included, do not.
TEST(PresignedBlobStoreTest, KnowsTheHostsThatNameThisMachine) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"https://localhost/x", true},
      {"https://LocalHost:9/x", true},
      {"https://localhost./x", true},
      {"https://blobs.localhost/x", true},
      {"https://127.0.0.1/x", true},
      {"https://127.0.0.2:8443/x", true},
      {"https://127.255.255.254/x", true},
      {"https://0.0.0.0/x", true},
      {"https://127.1/x", true},
      {"https://0x7f.1/x", true},
      {"https://0177.0.0.1/x", true},
      {"https://2130706433/x", true},
      {"https://[::1]/x", true},
      {"https://[0:0:0:0:0:0:0:1]/x", true},
      {"https://[::]/x", true},
      {"https://[::ffff:127.0.0.1]/x", true},
      {"https://[::ffff:7f00:2]/x", true},
      {"https://bucket.example.com/x", false},
      {"https://localhost.example.com/x", false},
      {"https://128.0.0.1/x", false},
      {"https://10.0.0.1/x", false},
      {"https://192.168.1.1/x", false},
      {"https://[2001:db8::1]/x", false},
      {"https://[::ffff:10.0.0.1]/x", false},
      {"https://126.1/x", false},
  };
  for (const auto& c : cases) {
    auto url = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(names_this_machine(*url), c.local) << c.url;
  }
}

}  // namespace
}  // namespace ruded::storage
