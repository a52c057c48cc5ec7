/*
 * Checks how a picked address is sorted into path or URL, and how a file URL becomes a filesystem
 * path. The first test runs a table through the parser and also requires the text to come back
 * unchanged; the second covers accepted and refused file URLs.
 */
#include "app/files/picked_address.hpp"

#include <gtest/gtest.h>

namespace ruded::app {
namespace {

TEST(PickedAddressTest, TellsUrlsFromPlainPaths) {
  struct Case {
    std::string text;
    PickedAddress::Kind kind;
    std::string scheme;
  };
  const Case cases[] = {
      {"/home/author/page.png", PickedAddress::Kind::Path, ""},
      {"relative/page.png", PickedAddress::Kind::Path, ""},
      {"C:\\Users\\page.png", PickedAddress::Kind::Path, ""},
      {"C:/Users/page.png", PickedAddress::Kind::Path, ""},  // a one-letter scheme is a drive
      {"page with spaces.png", PickedAddress::Kind::Path, ""},
      {"file:///home/author/page.png", PickedAddress::Kind::Url, "file"},
      {"content://com.android.providers.media/document/image%3A12", PickedAddress::Kind::Url, "content"},
      {"CONTENT://provider/doc", PickedAddress::Kind::Url, "content"},
      {"https://example.org/page.png", PickedAddress::Kind::Url, "https"},
  };
  for (const auto& c : cases) {
    const PickedAddress address = parse_picked_address(c.text);
    EXPECT_EQ(address.kind, c.kind) << c.text;
    EXPECT_EQ(address.scheme, c.scheme) << c.text;
    EXPECT_EQ(address.text, c.text);
  }
}

TEST(PickedAddressTest, FileUrlsNameOnlyLocalAbsolutePaths) {
  EXPECT_EQ(file_url_to_path("file:///tmp/a%20b.zarvovault"), std::filesystem::path("/tmp/a b.zarvovault"));
  EXPECT_EQ(file_url_to_path("file://localhost/tmp/x"), std::filesystem::path("/tmp/x"));
  EXPECT_EQ(file_url_to_path("file:/tmp/x"), std::filesystem::path("/tmp/x"));
  // In order: a host other than localhost, a path without a leading slash, an encoded NUL byte,
  // and a host with no path.
  for (const char* invalid : {"file://server/share/x", "file:relative", "file:///tmp/a%00b", "file://host"}) {
    auto path = file_url_to_path(invalid);
    ASSERT_FALSE(path) << invalid;
    EXPECT_EQ(path.error(), "invalid file URL");
  }
}

}  // namespace
}  // namespace ruded::app
