/*
 * Checks that a status number becomes its digits and registered phrase, or a fixed placeholder
 * where the table has no phrase for it.
 */
#include "native/http/status_text.hpp"

#include <gtest/gtest.h>

namespace ruded::http {
namespace {

TEST(StatusTextTest, WritesTheCodeAndTheRegisteredPhrase) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  // The number is padded to three digits, so 0 becomes 000. 418 gets the placeholder although a
  // phrase for it is widely known.
  const Case cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {307, "307 Temporary Redirect"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},  // registered as "(Unused)"
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "000 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace ruded::http
