// The storage URLs a creator types, judged as Node's URL reads them: a text Node refuses is
// refused as invalid; a URL with credentials, and a hosted URL with a query or a fragment,
// is invalid; plain HTTP passes only to localhost, 127.0.0.1 and ::1. Where Boost.URL (the
// HTTP stores' reader) sees another host than the URL Standard, or cannot read the text as
// typed, the text is refused although Node reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/publishing/publish_chapter.hpp"
#include "native/text/unicode.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace storage_url_itest {

constexpr bool kBoostDiffers = true;

struct Case {
  std::string text;
  bool boost_differs = false;
};

// Node's reading of each text: its components, or {"failure": true}.
std::vector<nlohmann::json> node_reads(const std::vector<std::string>& texts) {
  nlohmann::json request = {{"urls", nlohmann::json::array()}};
  for (const auto& text : texts) request["urls"].push_back({text, nullptr});
  testing::ProcessOptions options;
  options.input = request.dump();
  const auto node =
      testing::run_process({"node", ruded::testing::test_dir() + "/native/network/url_reference.mjs"}, options);
  EXPECT_EQ(node.exit_code, 0) << node.err;
  std::vector<nlohmann::json> reads;
  const auto answers = nlohmann::json::parse(node.out);
  for (const auto& answer : answers["urls"]) reads.push_back(answer["node"]);
  return reads;
}

// What the storage selection must answer for a text that Node reads as `url`.
std::string expected_outcome(const nlohmann::json& url, bool bare_base, std::string_view invalid,
                             std::string_view needs_https, const std::string& accepted) {
  if (url.contains("failure")) return std::string(invalid);
  if (url["username"] != "" || url["password"] != "") return std::string(invalid);
  if (bare_base && (url["search"] != "" || url["hash"] != "")) return std::string(invalid);
  const std::string hostname = url["hostname"];
  const bool loopback = hostname == "localhost" || hostname == "127.0.0.1" || hostname == "[::1]";
  if (url["protocol"] == "https:" || (url["protocol"] == "http:" && loopback)) return accepted;
  return std::string(needs_https);
}

std::string outcome(const std::filesystem::path& data, const StorageArguments& arguments) {
  auto selected = select_publication_storage(data, arguments);
  return selected ? "accepted" : selected.error();
}

const std::vector<Case> kHosted = {
    {"HTTP://LOCALHOST:8080/c"},
    {"http://[::1]:8080/"},
    {"http://[0:0::1]/"},
    {"[::1]:8080"},
    {"///"},
    {"https:///cdn.example.org/", kBoostDiffers},  // Boost.URL: an empty host
    {"https://user:pw@cdn.example.org/"},
    {"https://user@cdn.example.org/"},
    {"https://cdn.example.org/?key=1"},
    {"https://cdn.example.org/#top"},
    {"https://cdn.example.org/comics///"},
    {"ftp://127.0.0.1/"},
    {"http://127.0.0.2/"},
    {"http://cdn.example.org/"},
    {"https://CDN.Example.ORG:443/a b/", kBoostDiffers},  // Boost.URL cannot read a raw space
    {"https://CDN.Example.ORG:443/a%20b/"},
    {"https://cdn example.org/"},
    {"https://xn--nxasmq6b.example/"},
    {"http://127.1/", kBoostDiffers},
    {"http://0x7f.0.0.1/", kBoostDiffers},
    {"http://127.0.0.1\\@evil.example/", kBoostDiffers},
};

const std::vector<Case> kBrokers = {
    {"http://127.0.0.1:9000/sign?bucket=a"},
    {"http://localhost/sign"},
    {"https://user:pw@b.example.org/"},
    {"http://user@127.0.0.1:9000/sign"},
    {"ftp://127.0.0.1/"},
    {"0x7f.1"},
    {"https://b.example.org:99999/"},
    {"http://0x7f.1/", kBoostDiffers},
};

TEST(StorageUrlNodeTest, HostedUrlsAreJudgedAsNodeReadsThem) {
  testing::TempDir dir;
  std::vector<std::string> texts;
  // The selection reads the hosted text trimmed, without its final slashes, then adds one.
  for (const Case& c : kHosted) {
    std::string_view text = text::trim_white_space(c.text);
    while (text.ends_with('/')) text.remove_suffix(1);
    texts.push_back(std::string(text) + "/");
  }
  const auto reads = node_reads(texts);
  ASSERT_EQ(reads.size(), kHosted.size());
  for (std::size_t i = 0; i < kHosted.size(); ++i) {
    const std::string expected =
        kHosted[i].boost_differs ? std::string(kHostedUrlInvalid)
                                 : expected_outcome(reads[i], true, kHostedUrlInvalid, kHostedNeedsHttps, "accepted");
    EXPECT_EQ(outcome(dir.path(), {kHosted[i].text, {}, "https://broker.example.org/sign", {}}), expected)
        << kHosted[i].text << " read by Node as " << reads[i].dump();
  }
}

TEST(StorageUrlNodeTest, BrokerUrlsAreJudgedAsNodeReadsThem) {
  testing::TempDir dir;
  std::vector<std::string> texts;
  for (const Case& c : kBrokers) texts.push_back(c.text);
  const auto reads = node_reads(texts);
  ASSERT_EQ(reads.size(), kBrokers.size());
  for (std::size_t i = 0; i < kBrokers.size(); ++i) {
    const std::string expected =
        kBrokers[i].boost_differs ? std::string(kBrokerUrlInvalid)
                                  : expected_outcome(reads[i], false, kBrokerUrlInvalid, kBrokerNeedsHttps, "accepted");
    EXPECT_EQ(outcome(dir.path(), {"https://cdn.example.org/", {}, kBrokers[i].text, {}}), expected)
        << kBrokers[i].text << " read by Node as " << reads[i].dump();
  }
}

}  // namespace storage_url_itest
}  // namespace ruded::app
