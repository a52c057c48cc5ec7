// What the differential test against Node cannot show: the error texts, the typed host
// accessors and invalid UTF-8. Node's view of every component is in url_itest.cpp.
#include "native/network/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::network {
namespace {

TEST(UrlTest, EachFailureHasItsText) {
  const struct {
    std::string input;
    std::string text;
  } cases[] = {
      {"example.org/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://example.org:65536/", "invalid port number"},
      {"http://example.org:8a/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://ex ample/", "invalid domain character"},
      {"http://ex%2Fample/", "invalid domain character"},
      {"sc://ex ample/", "invalid domain character"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://\xc2\xad/", "invalid international domain name"},
  };
  // ASSERT rather than EXPECT, because error() may only be read from a result that failed.
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url_error_text(url.error()), c.text) << c.input;
  }
  // The base is passed as a pointer, so it is kept in a named variable. A mailto URL has no path
  // segments against which "x" could be resolved.
  const auto opaque_base = parse_url("mailto:a");
  ASSERT_TRUE(opaque_base);
  EXPECT_EQ(url_error_text(parse_url("x", &*opaque_base).error()), "relative URL with a cannot-be-a-base base");
}

TEST(UrlTest, HostsArriveTypedAndCanonical) {
  // In the short IPv4 form the last part fills all the bytes that are left: 0x7f gives 127 and 1
  // gives 0.0.1, so the number is 0x7F000001.
  const auto v4 = parse_url("http://0x7f.1:8080/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind(), UrlHostKind::Ipv4);
  EXPECT_EQ(v4->ipv4(), 0x7F000001u);
  EXPECT_EQ(v4->port(), 8080);
  const auto v6 = parse_url("http://[0:0::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), UrlHostKind::Ipv6);
  EXPECT_EQ(v6->host(), "[::1]");
  // port() reports only a port that the URL carries; port_or_default() falls back to the scheme's
  // own, 80 for http.
  EXPECT_EQ(v6->port(), std::nullopt);
  EXPECT_EQ(v6->port_or_default(), 80);
  EXPECT_EQ(parse_url("file:///x")->host_kind(), UrlHostKind::Empty);
  EXPECT_EQ(parse_url("mailto:x")->host_kind(), UrlHostKind::None);
  EXPECT_TRUE(parse_url("mailto:x")->has_opaque_path());
  EXPECT_EQ(parse_url("sc://h/x")->host_kind(), UrlHostKind::Opaque);
  EXPECT_EQ(parse_url("https://Example.org/a/b")->host_kind(), UrlHostKind::Domain);
  EXPECT_EQ(parse_url("https://example.org/a/b")->path_segments().size(), 2u);
}

TEST(UrlTest, LoopbackIsThreeHostsInAnySpelling) {
  // The host is compared after parsing, so letter case, short or hexadecimal IPv4, long IPv6 and
  // percent-encoding (%6C is "l") make no difference.
  for (const char* yes : {"http://localhost/", "http://LOCALHOST:8545/", "http://127.0.0.1/", "http://127.1/",
                          "http://0x7f000001/", "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://%6Cocalhost/"}) {
    EXPECT_TRUE(has_loopback_host(*parse_url(yes))) << yes;
  }
  // Near misses: a trailing dot, another 127.x address, an IPv4-mapped IPv6 address, and a scheme
  // whose host stays opaque instead of becoming a domain.
  for (const char* no : {"http://localhost./", "http://127.0.0.2/", "http://[::2]/", "http://[::ffff:127.0.0.1]/",
                         "http://example.org/", "sc://localhost/", "http://127.0.0.1.example/"}) {
    EXPECT_FALSE(has_loopback_host(*parse_url(no))) << no;
  }
}

TEST(UrlTest, InvalidUtf8ReadsAsReplacementCharacters) {
  // The stray \xff and the cut-off \xc3 give one U+FFFD each. \xed\xa0\x80 would encode a
  // surrogate, which UTF-8 forbids, so each of its three bytes gives one.
  const auto url = parse_url("http://example.org/\xff?\xc3#\xed\xa0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.org/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // In a host the replacement character is not allowed, so the whole parse fails.
  EXPECT_FALSE(parse_url("http://ex\xffmple/"));
  EXPECT_EQ(parse_form_urlencoded("a=%FF")[0].second, "\xef\xbf\xbd");
}

TEST(UrlTest, SetQueryReplacesOnlyTheQuery) {
  auto url = parse_url("https://example.org/open#top");
  ASSERT_TRUE(url);
  // The query is given without "?" and already encoded, so %2F is not encoded again. nullopt below
  // also takes the "?" away.
  url->set_query("target=x%2Fy");
  EXPECT_EQ(url->href(), "https://example.org/open?target=x%2Fy#top");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "https://example.org/open#top");
}

}  // namespace
}  // namespace ruded::network
