/*
 * Checks how a navigation target is sorted into allowed, refused, opened in the browser or opened
 * as an app link, from its URI and a flag for user action. A second test ties the page address
 * builder to the origin check, so that the addresses the application makes for its own pages pass
 * as its own.
 */
#include "platform/shell/app_origin.hpp"

#include <gtest/gtest.h>

namespace ruded::platform {
namespace {

// The flag decides only for https and ruded links: the same https address opens in the browser
// with it and is refused without it. A foreign host, a port or user information on the ruded-app
// scheme is refused even with the flag set. Schemes match in either letter case, and an https
// address without a host is refused.
TEST(AppOriginTest, OnlyTheApplicationsOwnOriginIsAllowed) {
  struct Case {
    std::string uri;
    bool user;
    NavigationVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"ruded-app://author/author.html", false, NavigationVerdict::Allow},
      {"ruded-app://author/author.html?x=1#top", false, NavigationVerdict::Allow},
      {"RUDED-APP://author/styles.css", false, NavigationVerdict::Allow},
      {"ruded-app://other/author.html", true, NavigationVerdict::Refuse},
      {"ruded-app://author:80/author.html", true, NavigationVerdict::Refuse},
      {"ruded-app://user@author/author.html", true, NavigationVerdict::Refuse},
      {"https://example.com/a?b=c", true, NavigationVerdict::OpenInBrowser},
      {"HTTPS://example.com/", true, NavigationVerdict::OpenInBrowser},
      {"https://example.com/a", false, NavigationVerdict::Refuse},
      {"https:///nohost", true, NavigationVerdict::Refuse},
      {"ruded://publisher/0011", true, NavigationVerdict::OpenAppLink},
      {"ruded://publisher/0011", false, NavigationVerdict::Refuse},
      {"http://example.com/", true, NavigationVerdict::Refuse},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"about:blank", true, NavigationVerdict::Refuse},
      {"data:text/html,<script>1</script>", true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", true, NavigationVerdict::Refuse},
      {"ruded-author://blobs/x", true, NavigationVerdict::Refuse},
      {"not a uri", true, NavigationVerdict::Refuse},
      {"", true, NavigationVerdict::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_navigation(c.uri, c.user), c.verdict) << c.uri;
}

TEST(AppOriginTest, PageUrisAreUnderTheOrigin) {
  EXPECT_EQ(page_uri("author.html"), "ruded-app://author/author.html");
  EXPECT_TRUE(is_app_origin_uri(page_uri("author.html")));
}

}  // namespace
}  // namespace ruded::platform
