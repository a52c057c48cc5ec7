// The URL parser and the form codec against Node's URL and URLSearchParams, and against
// whatwg-url, the URL Standard's reference implementation: every component of every case,
// and failure for failure. Where Node 20 lags the Standard the case says so, and the
// Standard decides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "native/network/share_link_codec.hpp"
#include "native/network/url.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::network {
namespace url_itest {

// Runs the reference script once for a whole table: the request goes in as JSON on standard input
// and the answer is parsed from standard output. The exit code is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value; output that is not JSON then makes
// parse throw.
nlohmann::json ask_node(const nlohmann::json& request) {
  ruded::testing::ProcessOptions options;
  options.input = request.dump();
  const auto node =
      ruded::testing::run_process({"node", ruded::testing::test_dir() + "/native/network/url_reference.mjs"}, options);
  EXPECT_EQ(node.exit_code, 0) << node.err;
  return nlohmann::json::parse(node.out);
}

// Node's view of our URL.
nlohmann::json components(const Url& url) {
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  const std::string query = url.query().value_or("");
  const std::string fragment = url.fragment().value_or("");
  return {{"href", url.href()},
          {"protocol", url.scheme() + ":"},
          {"username", url.username()},
          {"password", url.password()},
          {"host", port.empty() ? url.host() : url.host() + ":" + port},
          {"hostname", url.host()},
          {"port", port},
          {"pathname", url.path()},
          {"search", query.empty() ? "" : "?" + query},
          {"hash", fragment.empty() ? "" : "#" + fragment}};
}

// One input, resolved against base when there is one. No expected result is stored: the reference
// supplies it at run time, so a new row needs only its input and, where Node differs, the flag.
struct Case {
  std::string input;
  std::optional<std::string> base;
  bool node_lags = false;  // Node's URL reads this one differently from the Standard
};
// Gives the flag a name in the rows below, where a bare true would say nothing.
constexpr bool kNodeLags = true;

// Built once, on the first call, and returned by reference, so an index means the same row in the
// request and in the answer. Some rows split a literal after a hex escape: in "B\xc3\xbc" "cher"
// the following "c" is itself a hex digit and would otherwise be read as part of the escape. Many
// IPv4 rows spell the same address: 2130706433 is 127 * 2^24 + 1, and 017700000001 is that number
// in octal, so both mean 127.0.0.1.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Letter case, trimming, tabs and newlines.
      {"HTTP://LOCALHOST", {}},
      {"HtTpS://Example.ORG:443/A/b?C#D", {}},
      {" \t\x01https://example.org/ \x1f", {}},
      {"ht\ttp://exa\nmple.org/pa\rth?q\tuery#fr\nag", {}},
      {"\xc2\xa0https://example.org/", {}},  // a no-break space is not stripped
      {"localhost.", {}},
      {"http://localhost./", {}},
      {"http://localhost:80/", {}},
      // IPv4 forms.
      {"http://127.1", {}},
      {"http://0x7f.1", {}},
      {"http://0x7F.0.0.1/", {}},
      {"http://0177.0.0.1/", {}},
      {"http://017700000001/", {}},
      {"http://2130706433/", {}},
      {"http://127.0.0.1./", {}},
      {"http://1.2.3./", {}},
      {"http://09.1/", {}},
      {"http://0x/", {}},
      {"http://1.2.3.4.5/", {}},
      {"http://256.0.0.1/", {}},
      {"http://4294967295/", {}},
      {"http://4294967296/", {}},
      {"http://1.0x100000000/", {}},
      {"http://999999999999999999999999/", {}},
      {"http://a.b.0x/", {}},
      {"http://1.2.3.09/", {}},
      {"http://foo.1/", {}},
      {"http://1.foo/", {}},
      // IPv6.
      {"http://[0:0::1]", {}},
      {"http://[0:0:0:0:0:0:0:1]:8080/", {}},
      {"http://[::]/", {}},
      {"http://[1:0:0:2:0:0:0:3]/", {}},
      {"http://[1:0:0:0:2:0:0:3]/", {}},
      {"http://[0:1:0:1:0:1:0:1]/", {}},
      {"http://[::ffff:127.0.0.1]/", {}},
      {"http://[::1.2.3.4]/", {}},
      {"http://[ABCD:EF01::1]/", {}},
      {"http://[::1]x/", {}},
      {"http://[::1/", {}},
      {"http://[1::2::3]/", {}},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}},
      {"http://[1:2:3:4:5:6:7]/", {}},
      {"http://[12345::]/", {}},
      {"http://[::1.2.3.]/", {}},
      {"http://[::01.2.3.4]/", {}},
      {"http://[::256.0.0.1]/", {}},
      {"http://[]/", {}},
      {"http://[::1]:/", {}},
      // Backslashes, userinfo.
      {"http://127.0.0.1\\@example.org/", {}},
      {"https:\\\\example.org\\a\\b", {}},
      {"http://user:pa ss@example.org/", {}},
      {"http://us@er:p@ss:w@example.org/", {}},
      {"http://:@example.org/", {}},
      {"http://user@/", {}},
      {"http://@/", {}},
      {"http://u%40x@example.org/", {}},
      {"non-special://a\\b@c/d\\e", {}},
      // Domains: IDN, percent-encoded, forbidden code points.
      {"http://B\xc3\xbc"
       "cher.example",
       {}},
      {"http://fa\xc3\x9f.ExAmple/", {}},
      {"http://xn--bcher-kva.example/", {}},
      {"http://XN--BCHER-KVA.example/", {}},
      {"http://xn--a.example/", {}},
      {"http://\xe2\x91\xa0.example/", {}},              // circled digit one maps to "1"
      {"http://\xef\xbc\xa1\xef\xbc\xa2.example/", {}},  // full-width "AB"
      {"http://\xc2\xad/", {}},                          // soft hyphen only: empty after mapping
      {"http://a\xe2\x80\x8d"
       "b.example/",
       {}},  // a zero-width joiner out of context
      {"http://-a.example/", {}},
      {"http://a-.example/", {}},
      {"http://ab--c.example/", {}},
      {"http://%41.example/", {}},
      {"http://%2e/", {}},
      {"http://ex%2Fample/", {}},
      {"http://ex%zzample/", {}},
      {"http://ex%25ample/", {}},
      {"http://%F0%9F%92%A9.example/", {}},
      {"http://%ff.example/", {}},
      {"http://ex ample/", {}},
      {"http://ex<ample/", {}},
      {"http://ex^ample/", {}},
      {"http://ex|ample/", {}},
      {"http://ex*ample/", {}},
      {"http://%30x7f.1/", {}},
      {"http:///example.org/", {}},
      {"http:", {}},
      {"https://", {}},
      {"http://", {}},
      // Ports.
      {"http://example.org:8080/", {}},
      {"http://example.org:0080/", {}},
      {"https://example.org:443/", {}},
      {"https://example.org:80/", {}},
      {"ws://example.org:80/", {}},
      {"wss://example.org:443/", {}},
      {"ftp://example.org:21/", {}},
      {"http://example.org:65535/", {}},
      {"http://example.org:65536/", {}},
      {"http://example.org:00000000000000000000080/", {}},
      {"http://example.org:99999999999999999999/", {}},
      {"http://example.org:8a/", {}},
      {"http://example.org:-1/", {}},
      {"http://example.org:/", {}},
      {"http://:80/", {}},
      // Paths, queries, fragments and their percent-encode sets.
      {"http://example.org/a/./b/../c/%2e/d/%2E%2e/e", {}},
      {"http://example.org/a/b/..", {}},
      {"http://example.org/a/b/.", {}},
      {"http://example.org/..//a", {}},
      {"http://example.org/ \"<>`{}|^?'", {}, kNodeLags},  // "^" is escaped in paths
      {"http://example.org/^?^#^", {}, kNodeLags},
      {"http://example.org/?q= \"<>`{}'#f= \"<>`{}'", {}},
      {"non-special://example.org/?q='", {}},
      {"http://example.org/\xc3\xa9?\xc3\xa9#\xc3\xa9", {}},
      {"http://example.org/%zz%2F", {}},
      {"http://example.org/?", {}},
      {"http://example.org/#", {}},
      {"http://example.org?a#b", {}},
      // Other schemes: opaque paths and hosts.
      {"mailto:Someone@Example.ORG", {}},
      {"foo:bar baz?x y#z w", {}},
      {"sc://\xc3\xbc/x", {}},
      {"sc://ex ample/", {}},
      {"sc://%/", {}},
      {"sc://", {}},
      {"sc:", {}},
      {"sc:/", {}},
      {"sc:/.//p", {}},
      {"sc://:80/", {}},
      {"sc://h:99999/", {}},
      {"web+demo:/a/../..//b", {}},
      {"web+demo://h:443/..", {}, kNodeLags},  // Node drops the path's one empty segment
      {"javascript:alert(1)", {}},
      {"data:text/plain,hi", {}},
      {"1http://example.org/", {}},
      {"-x:y", {}},
      {"", {}},
      {"//example.org/", {}},
      {"/open?target=x", {}},
      // file.
      {"file:///etc/passwd", {}},
      {"file://localhost/etc", {}},
      {"FILE://LocalHost/x", {}},
      {"file://host/c:/x", {}},
      {"file:c:\\x\\..\\..\\y", {}},
      {"file:///C|/x/../..", {}},
      {"file://C|/x", {}},
      {"file:..", {}},
      {"file:u:@ab/..", {}, kNodeLags},  // Node keeps the segment ".." removes
      {"file:", {}},
      // Relative references (the discovery index joins "v1/announcements").
      {"v1/announcements", "https://index.example/"},
      {"v1/announcements", "https://index.example/dir/"},
      {"v1/announcements", "https://index.example/dir"},
      {"../x", "http://example.org/a/b/c"},
      {"//other.example/p", "https://example.org/a"},
      {"\\\\other.example\\p", "https://example.org/a"},
      {"?q", "http://example.org/a?b#c"},
      {"#f", "http://example.org/a?b#c"},
      {"", "http://example.org/a?b#c"},
      {"http:x", "http://example.org/a/b"},
      {"https:x", "http://example.org/a/b"},
      {"x", "mailto:a"},
      {"#x", "mailto:a"},
      {"x#y", "mailto:a", kNodeLags},  // Node resolves it against the opaque path
      {"x", "sc://h/a/b"},
      {"/x", "sc://h/a/b"},
      {"c:/x", "file:///d:/y"},
      {"/x", "file:///d:/y"},
      {"x", "file:///d:/y"},
      {"?q", "file:///d:/y"},
      // Update package URLs: the updater names the file by the last path segment.
      {"https://h/r/ruded-author-1.deb", {}},
      {"HTTPS://UPDATES.Example/R/ruded-author-1.deb", {}},
      {"\thttps://h/r/a\t.deb ", {}},
      {"https://h\\r\\a.deb", {}},
      {"https://h/r/%2e%2E/a.deb", {}},
      {"https://h/r/%2e%2E", {}},
      {"https://h/r/.%2E/a.deb", {}},
      {"https://h/r/a/..", {}},
      {"https://h/r/a..deb", {}},
      {"https://h/r/a%5C.deb", {}},
      {"https://h/r/a b.deb", {}},
      {"https://h:443/a.deb", {}},
      {"https://h:0443/a.deb", {}},
      {"https://h:8443/a.deb", {}},
      {"https://h:65536/a.deb", {}},
      {"https://h:99999/a.deb", {}},
      {"https://h/r/a.deb?x=/y#/z", {}},
      {"https://h/r/a.deb#?/", {}},
      {"https://h?/a.deb", {}},
      {"https://0x7f.1/a.deb", {}},
      {"https://[::1]:443/a.deb", {}},
      {"https://[::1/a.deb", {}},
      {"foo:/a.deb", {}},
      {"foo:a.deb", {}},
      {"mailto:a.deb", {}},
  };
  return table;
}

// Sends the whole table in one request and walks the answers by position. Each row is checked
// three ways: whether Node and the Standard differ exactly where the row says so, whether we fail
// or succeed with the Standard and agree on the components, and whether our serialisation parses
// back to itself.
TEST(UrlDifferentialTest, AgreesWithTheReferenceOnEveryComponentAndFailure) {
  nlohmann::json request = {{"urls", nlohmann::json::array()}};
  for (const Case& c : cases()) {
    // Each entry is a two-element array of input and base, with null for no base. The braces make
    // an array and not an object, because nlohmann reads a list as an object only when its
    // elements are themselves pairs that start with a string.
    request["urls"].push_back({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json()});
  }
  const nlohmann::json answer = ask_node(request);
  // Fatal, because the loop below indexes the answer by the table's positions.
  ASSERT_EQ(answer["urls"].size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    // Declared outside the if: parse_url gets a pointer to it further down, so it must live until
    // then.
    std::optional<Url> base;
    if (c.base) {
      // The base goes through our own parser too. A base that does not parse is a mistake in the
      // table or a broken parser, and the relative case would mean nothing, so the test stops.
      auto parsed_base = parse_url(*c.base);
      ASSERT_TRUE(parsed_base) << *c.base;
      base = std::move(*parsed_base);
    }
    const auto ours = parse_url(c.input, base ? &*base : nullptr);
    const nlohmann::json standard = answer["urls"][i]["standard"];
    const nlohmann::json node = answer["urls"][i]["node"];
    // dump() escapes tabs, newlines and other control characters, so the label of a failing row
    // stays readable on one line.
    const std::string label = nlohmann::json(c.input).dump() + (c.base ? " against " + *c.base : "");
    // Holds in both directions: an unflagged difference fails, and so does a flagged row on which
    // Node agrees with the Standard. After a Node upgrade this is the line that tells which flags
    // to remove.
    EXPECT_EQ(node != standard, c.node_lags) << label << ": Node " << node.dump() << ", Standard " << standard.dump();
    // Where the Standard rejects the input we must reject it too, and there are no components left
    // to compare. The message may call href() because it is evaluated only when the expectation
    // fails, that is, when ours holds a URL.
    if (standard.contains("failure")) {
      EXPECT_FALSE(ours) << label << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours) << label << " failed: " << url_error_text(ours.error());
    // nlohmann's default object keeps its keys sorted, so the two texts are equal exactly when the
    // components are, whatever order either side filled them in.
    EXPECT_EQ(components(*ours).dump(), standard.dump()) << label;
    // The serialisation reads back as itself.
    const auto again = parse_url(ours->href());
    ASSERT_TRUE(again) << ours->href();
    EXPECT_EQ(again->href(), ours->href());
  }
}

// The wallet's endpoint rule read off the Standard's components: https, or http on
// localhost, 127.0.0.1 or [::1], and no user name or password; an admitted endpoint is
// posted to the Standard's serialisation.
TEST(UrlDifferentialTest, WalletEndpointsAreAdmittedByTheReferenceReading) {
  const std::vector<std::string> inputs = {
      "HTTP://LOCALHOST",
      "http://127.1:8545",
      "http://[0:0::1]:8545/",
      "https://[::1]",
      "http://0x7f.1/rpc",
      "http://2130706433/",
      "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",  // full-width "127"
      "http://%6c%6fcalhost/",
      "http://localhost./",
      "http://LOCALHOST.:8545",
      "http://localhost%2e/",
      "http://127.0.0.2/",
      "http://[::ffff:127.0.0.1]/",
      "http://b\xc3\xbc"
      "cher.localhost/",
      "ht\ttp://127.0.0.1/\n",
      " \thttps://rpc.example/ ",
      "http://127.0.0.1\\@example.org/",
      "http://example.org\\@127.0.0.1/",
      "https:\\\\rpc.example\\x",
      "http://user@127.0.0.1/",
      "https://:pw@rpc.example/",
      "http://@127.0.0.1/",
      "http://:@127.0.0.1/",
      "https://B\xc3\xbc"
      "cher.example/rpc",
      "https://xn--a.example/",
      "HTTPS://RPC.EXAMPLE:443/",
      "http://127.0.0.1:0/",
      "http://127.0.0.1:65536/",
      "ws://127.0.0.1/",
      "file:///tmp/rpc",
      "127.0.0.1:8545",
  };
  nlohmann::json request = {{"urls", nlohmann::json::array()}};
  // The null stands for no base, as in the table test above.
  for (const auto& input : inputs) request["urls"].push_back({input, nullptr});
  const nlohmann::json answer = ask_node(request);
  ASSERT_EQ(answer["urls"].size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const nlohmann::json standard = answer["urls"][i]["standard"];
    const std::string label = nlohmann::json(inputs[i]).dump();
    // The function under test gets the raw input, not the reference's normalised form, so its own
    // parsing is tested along with the rule.
    const auto ours = wallet::admit_rpc_url(inputs[i]);
    if (standard.contains("failure")) {
      // The reason matters as well as the refusal: text that is no URL must be told apart from a
      // URL that the rule turns down. The && keeps error() from being read when there is a value.
      EXPECT_TRUE(!ours && ours.error() == wallet::RpcUrlRefusal::DoesNotParse) << label;
      continue;
    }
    const std::string hostname = standard["hostname"];
    const bool admitted = standard["username"] == "" && standard["password"] == "" &&
                          (standard["protocol"] == "https:" ||
                           (standard["protocol"] == "http:" &&
                            (hostname == "localhost" || hostname == "127.0.0.1" || hostname == "[::1]")));
    EXPECT_EQ(ours.has_value(), admitted) << label << " read as " << standard.dump();
    if (ours) {
      EXPECT_EQ(ours->href(), standard["href"]) << label;
    } else {
      EXPECT_EQ(ours.error(), wallet::RpcUrlRefusal::NotAdmitted) << label;
    }
  }
}

// Texts to be carried as a form value: the empty one, a full chapter link, the separators and
// reserved characters, punctuation of which the form encoding leaves only "*-._" unescaped,
// multi-byte UTF-8, and control characters. The last gives its length because it starts with a
// zero byte.
const std::vector<std::string>& form_texts() {
  static const std::vector<std::string> table = {
      "",
      "ruded://" + std::string(64, 'a') + "@" + std::string(56, 'b') + ".onion/chapter/" + std::string(64, 'c'),
      "a b+c&d=e;f/g?h#i%j",
      "*-._~!'()",
      "\xc3\xa9\xf0\x9f\x92\xa9",
      std::string("\x00\x01\x7f", 3),
  };
  return table;
}

// Checks the serialiser alone and then the share link built from the same text, so a failure in
// only the second points at the link and not at the encoding.
TEST(UrlDifferentialTest, FormSerializerAndPublicLinksMatchUrlSearchParams) {
  nlohmann::json request = {{"targets", form_texts()}};
  const nlohmann::json answer = ask_node(request);
  ASSERT_EQ(answer["targets"].size(), form_texts().size());
  for (std::size_t i = 0; i < form_texts().size(); ++i) {
    const std::string expected = answer["targets"][i];
    const std::pair<std::string, std::string> pair{"target", form_texts()[i]};
    // The span covers the single pair, so the result is one name=value item without a separator.
    EXPECT_EQ(serialize_form_urlencoded(std::span(&pair, 1)), expected);
    // The viewer address is given with capitals on purpose: the host must come out in lower case,
    // with the path unchanged. The empty text must give a link too, one that ends in an empty
    // target.
    const auto link = build_public_share_link(form_texts()[i], "https://Links.Example/open");
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "https://links.example/open?" + expected);
  }
}

TEST(UrlDifferentialTest, FormParserMatchesUrlSearchParams) {
  // Edges of the format: empty pieces between "&" are skipped, so "&&a=1&&b=2&" holds two pairs;
  // "a" and "a=" both have an empty value; "a=b=c" splits at the first "=" only; "%zz" and a lone
  // "%" stay as written; and "%FF" or the cut-off "%E2%82" decodes to the replacement character.
  const std::vector<std::string> queries = {
      "",         "&",    "a", "a=", "=b", "a=b=c", "a+b=c+d", "a=%20%2B%zz%", "&&a=1&&b=2&", "a=%C3%A9&a=%FF",
      "t=%E2%82", "x=%00"};
  const nlohmann::json answer = ask_node({{"queries", queries}});
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // An explicit array, because a default json value is null and the empty query must compare as
    // "[]". A list of pairs, not an object, keeps the order and a repeated name such as the two
    // "a" above.
    nlohmann::json ours = nlohmann::json::array();
    for (const auto& [name, value] : parse_form_urlencoded(queries[i])) ours.push_back({name, value});
    // dump() throws on invalid UTF-8, so this also requires our parser to have replaced the broken
    // sequences by then.
    EXPECT_EQ(ours.dump(), answer["queries"][i].dump()) << queries[i];
  }
}

}  // namespace url_itest
}  // namespace ruded::network
