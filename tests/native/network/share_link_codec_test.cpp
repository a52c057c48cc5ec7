#include "native/network/share_link_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/network/url.hpp"

namespace ruded::network {
namespace share_link_codec_test {

// The host is 56 characters from the lower-case base32 alphabet plus ".onion", 62 in all.
const std::string kHost = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
// 64 digits for 32 bytes. The leading bytes differ from each other and from those of the chapter
// ID, so swapped bytes or swapped fields would show.
const std::string kPublisherHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kChapterHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// Built from the strings above it. Globals in one source file are initialized from top to bottom,
// so these definitions must stay in this order.
const std::string kPublisherLink = "ruded://" + kPublisherHex + "@" + kHost;
const std::string kChapterLink = kPublisherLink + "/chapter/" + kChapterHex;
// Passed to the functions by the tests, so that their results do not depend on the base set by the
// build.
const std::string kBase = "https://links.example/open";

// Changes only the letters a to f, which covers all hex letters. Applied to the host it still
// yields some capitals, enough to make the host invalid.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(ShareLinkCodecTest, CanonicalLinksHaveTheirLengthsAndRoundTrip) {
  EXPECT_EQ(kPublisherLink.size(), 135u);
  EXPECT_EQ(kChapterLink.size(), 208u);
  for (const std::string& text : {kPublisherLink, kChapterLink}) {
    const auto link = parse_share_link(text);
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_EQ(format_share_link(*link), text);
  }
  // A round trip alone would not notice bytes stored in the wrong order, so single bytes are
  // looked at too.
  const auto chapter = parse_share_link(kChapterLink);
  ASSERT_TRUE(chapter && chapter->chapter_id);
  EXPECT_EQ((*chapter->chapter_id)[0], 0xff);
  EXPECT_EQ(chapter->publisher_id[1], 0x11);
  EXPECT_FALSE(parse_share_link(kPublisherLink)->chapter_id);
}

// Trimming covers Unicode spaces as well as ASCII ones. Formatting writes the hex in lower case,
// so differently typed links end up as equal text.
TEST(ShareLinkCodecTest, WhiteSpaceAroundAndUpperCaseHexAreAccepted) {
  // Each input goes with the entry at the same index in expected. In the third one the host stays
  // in lower case, since only the IDs may use capitals.
  const std::string inputs[] = {
      "  " + kPublisherLink + "\t\n",
      "\xc2\xa0" + kChapterLink + "\xe3\x80\x80",  // no-break and ideographic spaces
      "ruded://" + upper(kPublisherHex) + "@" + kHost + "/chapter/" + upper(kChapterHex),
  };
  const std::string expected[] = {kPublisherLink, kChapterLink, kChapterLink};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    const auto link = parse_share_link(inputs[i]);
    ASSERT_TRUE(link) << inputs[i];
    EXPECT_EQ(format_share_link(*link), expected[i]);
  }
}

// The checks run in the order scheme, "@", publisher ID, target, chapter path, chapter ID, host.
// Inputs with two faults pin this down: "zz" before a bad host reports the publisher ID, and a bad
// host followed by "/x" reports the target.
TEST(ShareLinkCodecTest, EachFaultGivesItsMessageWithTheHostCheckedLast) {
  // Right in length but in upper case, so only the check of the host's characters can refuse it.
  const std::string bad_host = std::string(56, 'A') + ".onion";
  // The publisher ID rows try 62 digits, 65 digits, 64 characters ending in "g", and none. No
  // query or fragment is split off: "?x" after a chapter counts as part of its ID, and "?q" or
  // "#f" after the host as part of the host. The text is divided at the first "@", so a second one
  // also lands in the host. "/chapter" without its slash is an unknown target, while "/chapter/"
  // is a chapter with an empty ID.
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"RUDED://" + kPublisherHex + "@" + kHost, "Ruded links must start with ruded://"},
      {"Ruded://" + kPublisherHex + "@" + kHost, "Ruded links must start with ruded://"},
      {"https://" + kPublisherHex + "@" + kHost, "Ruded links must start with ruded://"},
      {"", "Ruded links must start with ruded://"},
      {"ruded://" + kPublisherHex, "Ruded links must bind a publisher ID to an Onion Service"},
      {"ruded://" + kPublisherHex.substr(2) + "@" + kHost, "Ruded link publisher ID must be 32 hexadecimal bytes"},
      {"ruded://" + kPublisherHex + "0@" + kHost, "Ruded link publisher ID must be 32 hexadecimal bytes"},
      {"ruded://" + kPublisherHex.substr(1) + "g@" + kHost, "Ruded link publisher ID must be 32 hexadecimal bytes"},
      {"ruded://@" + kHost, "Ruded link publisher ID must be 32 hexadecimal bytes"},
      {"ruded://zz@" + bad_host, "Ruded link publisher ID must be 32 hexadecimal bytes"},
      {kPublisherLink + "/", "Ruded links contain an unsupported target"},
      {kPublisherLink + "/chapter", "Ruded links contain an unsupported target"},
      {kPublisherLink + "/comic/" + kChapterHex, "Ruded links contain an unsupported target"},
      {"ruded://" + kPublisherHex + "@" + bad_host + "/x", "Ruded links contain an unsupported target"},
      {kChapterLink + "/", "Ruded chapter links contain an invalid path"},
      {kChapterLink + "/x", "Ruded chapter links contain an invalid path"},
      {kPublisherLink + "/chapter/", "Ruded link chapter ID must be 32 hexadecimal bytes"},
      {kPublisherLink + "/chapter/" + kChapterHex.substr(1), "Ruded link chapter ID must be 32 hexadecimal bytes"},
      {kChapterLink + "?x", "Ruded link chapter ID must be 32 hexadecimal bytes"},
      {"ruded://" + kPublisherHex + "@" + bad_host, "expected a v3 onion hostname and non-zero port"},
      {"ruded://" + kPublisherHex + "@" + upper(kHost), "expected a v3 onion hostname and non-zero port"},
      {kPublisherLink + ":80", "expected a v3 onion hostname and non-zero port"},
      {"ruded://" + kPublisherHex + "@" + kHost.substr(1), "expected a v3 onion hostname and non-zero port"},
      {"ruded://" + kPublisherHex + "@a" + kHost, "expected a v3 onion hostname and non-zero port"},
      {kPublisherLink + "@x", "expected a v3 onion hostname and non-zero port"},  // a second "@"
      {kPublisherLink + "?q", "expected a v3 onion hostname and non-zero port"},
      {kPublisherLink + "#f", "expected a v3 onion hostname and non-zero port"},
      {"ruded://" + kPublisherHex + "@" + bad_host + "/chapter/" + kChapterHex,
       "expected a v3 onion hostname and non-zero port"},
  };
  // message() gives the bare text, while the text variant returns the display form with its
  // "invalid protocol object: " prefix.
  for (const auto& c : cases) {
    const auto link = parse_share_link(c.input);
    ASSERT_FALSE(link) << c.input;
    EXPECT_TRUE(link.error().is_invalid_protocol_object());
    EXPECT_EQ(link.error().message(), c.message) << c.input;
    EXPECT_EQ(parse_share_link_text(c.input).error(), "invalid protocol object: " + c.message);
  }
}

// Encoding turns ":", "/" and "@" into three characters each. The publisher target is 14 for
// "ruded%3A%2F%2F", 64, 3 for "%40" and 62, which makes 143. The chapter part adds 13 for
// "%2Fchapter%2F" and 64, which makes 220.
TEST(ShareLinkCodecTest, PublicLinksCarryTheEncodedTarget) {
  const auto publisher = build_public_share_link(kPublisherLink, kBase);
  ASSERT_TRUE(publisher);
  const std::string prefix = kBase + "?target=";
  ASSERT_TRUE(publisher->starts_with(prefix));
  const std::string target = publisher->substr(prefix.size());
  EXPECT_EQ(target.size(), 143u);
  EXPECT_EQ(target, "ruded%3A%2F%2F" + kPublisherHex + "%40" + kHost);

  const auto chapter = build_public_share_link(kChapterLink, kBase);
  ASSERT_TRUE(chapter);
  const std::string chapter_target = chapter->substr(prefix.size());
  EXPECT_EQ(chapter_target.size(), 220u);
  EXPECT_NE(chapter_target.find("%2Fchapter%2F"), std::string::npos);

  EXPECT_EQ(build_public_share_link(kPublisherLink, "open").error(), "relative URL without a base");
}

// The base must have no query, because "?target=" is appended to it. The calls without a base
// argument use the build's setting on both sides, so a link they build must resolve again.
TEST(ShareLinkCodecTest, TheBuildSettingIsAnHttpsBaseWithPathOpenAndNoQuery) {
  const auto base = parse_url(public_link_base());
  ASSERT_TRUE(base);
  EXPECT_EQ(base->scheme(), "https");
  EXPECT_EQ(base->path(), "/open");
  EXPECT_FALSE(base->query());
  EXPECT_FALSE(base->fragment());
  const auto link = build_public_share_link(kPublisherLink);
  ASSERT_TRUE(link);
  EXPECT_EQ(resolve_share_input(*link), kPublisherLink);
}

// nullopt means that the input is neither form. A match is returned as canonical text, whatever
// case, spacing or encoding the input had.
TEST(ShareLinkCodecTest, ResolvesEitherFormToTheCanonicalLink) {
  const std::string target = "target=" + form_urlencode(kChapterLink);
  // Scheme, host and path have to equal those of the base, while port, user info and fragment are
  // ignored. The comparison follows URL parsing, so "/./open" matches but "/%6Fpen", "/open/" and
  // "/Open" do not. Parameter names are case-sensitive. The target must itself be a canonical
  // link: a web link nested inside it is not resolved again, and a trailing slash makes it
  // invalid.
  const struct {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {" " + kPublisherLink + " ", kPublisherLink},
      {"ruded://" + upper(kPublisherHex) + "@" + kHost, kPublisherLink},
      {kBase + "?" + target, kChapterLink},
      {kBase + "?a=1&" + target + "&b=2", kChapterLink},
      {kBase + "?" + target + "&target=x", kChapterLink},  // the first "target" decides
      {kBase + "?target=x&" + target, std::nullopt},
      {"https://links.example:8443/open?" + target, kChapterLink},
      {"https://user:pw@links.example/open?" + target + "#fragment", kChapterLink},
      {"HTTPS://LINKS.EXAMPLE/open?" + target, kChapterLink},  // scheme and host lower-cased
      {"  https://links.example/open?" + target + "\t", kChapterLink},
      {"https://links.example/open?target=" + form_urlencode(kChapterLink) + "&", kChapterLink},
      {"https://links.example/open?target=ruded://" + kPublisherHex + "@" + kHost, kPublisherLink},  // unencoded
      {"https://links.example/open?target=ruded%3a%2f%2f" + upper(kPublisherHex) + "%40" + kHost, kPublisherLink},
      {"https://links.example/./open?" + target, kChapterLink},  // dot segments removed
      {"https://links.example/%6Fpen?" + target, std::nullopt},  // percent-encoding is not decoded
      {"https://links.example/open/?" + target, std::nullopt},
      {"https://links.example/Open?" + target, std::nullopt},
      {"https://other.example/open?" + target, std::nullopt},
      {"https://links.example.evil/open?" + target, std::nullopt},
      {"http://links.example/open?" + target, std::nullopt},
      {"https://links.example/open", std::nullopt},
      {"https://links.example/open?Target=" + form_urlencode(kChapterLink), std::nullopt},
      {"https://links.example/open?target=" + form_urlencode(kBase + "?" + target), std::nullopt},
      {"https://links.example/open?target=" + form_urlencode(kPublisherLink + "/"), std::nullopt},
      {"links.example/open?" + target, std::nullopt},
      {"not a link", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_share_input(c.input, kBase), c.expected) << c.input;
  }
}

}  // namespace share_link_codec_test
}  // namespace ruded::network
