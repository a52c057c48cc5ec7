// The update check and the download against nginx on 127.0.0.1 over TLS from a test CA;
// the update host's name is mapped to it (CONNECT_TO) and nginx's access log shows which
// checks reached the network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/updater/update_commands.hpp"
#include "app/updater/updater_files.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"
#include "update_server.hpp"

namespace ruded::app::updater {
namespace update_network_itest {

namespace fs = std::filesystem;
// Runs the update check and the download as whole operations against one nginx that the tests of
// the suite share. publish() signs a manifest and stores it with the package; check() fetches it
// or answers from the cache, and each download() follows a check. The served files and the access
// log outlive a test, so the constructor publishes afresh and request counts are compared with an
// earlier count. State, data directory, clock and events belong to one test, which moves time by
// setting now_.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kRelease = "/releases/native-v1.4.0/";
const std::string kName = "ruded-author-1.4.0-amd64.deb";

std::string server_config() {
  // configure() maps only port 443 of the update host to nginx, so a redirect that named nginx's
  // own port would miss that mapping.
  std::string config = "    absolute_redirect off;\n";  // Location without the test port
  // hopN answers a redirect to hop(N-1), hop1 to the package itself.
  for (int n = 1; n <= 11; ++n) {
    // Ends in a slash so that kName can follow: hop3 leads to ".../hop2/", hop1 to the release
    // path itself. A request for hopN thus takes N redirects.
    const std::string next =
        n == 1 ? std::string(kRelease) : std::string(kRelease) + "hop" + std::to_string(n - 1) + "/";
    config += "    location = " + std::string(kRelease) + "hop" + std::to_string(n) + "/" + kName + " { return 302 " +
              next + kName + "; }\n";
  }
  // Leaves HTTPS on the way to the same package; the download is expected to fail instead of
  // following it.
  config += "    location = " + std::string(kRelease) + "tohttp/" + kName + " { return 302 http://updates.ruded.test" +
            std::string(kRelease) + kName + "; }\n";
  // Sets only the content type. The body is still the file under nginx's root, so serve() can
  // replace it between requests.
  config += "    location = /ruded-author-update.json { default_type application/json; }\n";
  return config;
}

class UpdateNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::UpdateServer(testing::TestNginxOptions{.server_config = server_config(),
                                                               .http_config = "",
                                                               .subject_alt_names = "DNS:updates.ruded.test",
                                                               .access_log = true});
  }
  static void TearDownTestSuite() { delete server_; }

  // Runs before each test and puts back a valid manifest and package, since an earlier test may
  // have left a broken manifest or a shortened package on the shared server.
  UpdateNetworkTest() {
    server_->configure(env_, temp_.path() / "data", "updates.ruded.test");
    // Reads now_ at each call, so a test changes the time of its next check by assigning to it.
    env_.now = [this]() -> std::expected<std::uint64_t, std::string> { return now_; };
    env_.emit = [this](std::string_view event, std::string body) -> std::expected<void, std::string> {
      EXPECT_EQ(event, "ruded://update-progress");
      events_.push_back(nlohmann::json::parse(body));
      return {};
    };
    // Three full blocks of 1 MiB and a short one: the progress counts are 1048576, 2097152,
    // 3145728 and 3145745.
    package_ = std::string(3 * 1024 * 1024 + 17, '\0');
    // Adding i / 4096 shifts the pattern by one from one 4 KiB page to the next: byte 1 is 7, byte
    // 4097 is 28680 mod 256 = 8.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 7 + i / 4096);
    publish(package_);
  }

  static void serve(const std::string& path, std::string_view bytes) { server_->serve(path, bytes); }
  // The manifest of 1.4.0 whose package is at `package_path` (under the release path).
  void publish(std::string_view package, std::string package_path = "") {
    if (package_path.empty()) package_path = std::string(kRelease) + kName;
    const std::string manifest = test::release_manifest("https://updates.ruded.test" + package_path, package);
    serve("/ruded-author-update.json", server_->signer().envelope(manifest));
    // The package is stored under the release path even if the manifest names another one, because
    // the redirects end there.
    serve(std::string(kRelease) + kName, package);
  }
  // Counts over the log of the whole suite, so a caller takes the count before its check and
  // compares the difference.
  std::size_t manifest_requests() const {
    return static_cast<std::size_t>(std::ranges::count_if(server_->nginx().requests(), [](const std::string& line) {
      return line.starts_with("GET /ruded-author-update.json");
    }));
  }
  Outcome<contract::UpdateStatusView> check(bool manual) {
    return testing::run_sync(runtime_, check_for_update(state_, env_, manual));
  }
  Outcome<contract::UpdateDownloadResult> download() {
    return testing::run_sync(runtime_, download_update(state_, env_));
  }

  static test::UpdateServer* server_;
  async::Runtime runtime_;
  testing::TempDir temp_;
  UpdaterState state_{false};
  UpdaterEnvironment env_;
  std::uint64_t now_ = kNow;
  std::string package_;
  std::vector<nlohmann::json> events_;
};
test::UpdateServer* UpdateNetworkTest::server_ = nullptr;

TEST_F(UpdateNetworkTest, CheckCachesForADayThenDownloads) {
  const std::size_t before = manifest_requests();
  auto r = check(true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->available);
  EXPECT_EQ(r->available->version, "1.4.0");
  EXPECT_EQ(r->last_checked_at, kNow);
  EXPECT_EQ(manifest_requests(), before + 1);
  const auto prefs = testing::run_sync(runtime_, load_update_preferences(*env_.ops, env_.data_directory)).value();
  EXPECT_EQ(prefs.highest_seen_version, "1.4.0");
  ASSERT_TRUE(prefs.cached_manifest);

  // One second short of a day still uses the cached manifest; at exactly 86,400 seconds it is
  // stale and the automatic check fetches again.
  now_ = kNow + 86'399;
  ASSERT_TRUE(check(false));
  EXPECT_EQ(manifest_requests(), before + 1);  // from the cache
  now_ = kNow + 86'400;
  ASSERT_TRUE(check(false));
  EXPECT_EQ(manifest_requests(), before + 2);

  const auto d = download();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, "1.4.0");
  EXPECT_EQ(d->size, package_.size());
  EXPECT_EQ(testing::read_file(updates_dir(env_.data_directory) / kName), package_);
  // The partial file must be gone once the package stands under its final name.
  EXPECT_FALSE(fs::exists(updates_dir(env_.data_directory) / "ruded-author-1.4.0-amd64.part"));
  ASSERT_EQ(events_.size(), 6u);  // 0, three blocks of 1 MiB, the rest, verified
  EXPECT_EQ(events_.front(), (nlohmann::json{{"stage", "downloading"}, {"downloaded", 0}, {"total", package_.size()}}));
  EXPECT_EQ(events_[1]["downloaded"], 1U << 20);
  EXPECT_EQ(events_[4]["downloaded"], package_.size());
  EXPECT_EQ(events_.back()["stage"], "verified");
  // The clock has not moved since the last fetch; the status must still show that the package is
  // now on disk.
  r = check(false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->available->downloaded);
}

// Only a manual check of exactly the skipped version ends the skip (and offers it again); an
// automatic check that fetched the same manifest keeps it, as does a manual check of
// another version.
TEST_F(UpdateNetworkTest, AManualCheckOfTheSkippedVersionEndsTheSkip) {
  const auto stored = [this] {
    return testing::run_sync(runtime_, load_update_preferences(*env_.ops, env_.data_directory)).value();
  };
  // Writes the preferences file directly, past state_, so the next check has to read the skip from
  // disk. The lambda returns void because ASSERT_TRUE needs that; a failure there leaves only the
  // lambda.
  const auto skip_recorded = [&](std::string version) {
    auto prefs = stored();
    prefs.skipped_version = std::move(version);
    ASSERT_TRUE(testing::run_sync(runtime_, save_update_preferences(*env_.ops, env_.data_directory, prefs)));
  };
  ASSERT_TRUE(check(true));
  skip_recorded("1.4.0");
  now_ = kNow + 86'400;  // the cache is stale: the automatic check fetches
  const std::size_t before = manifest_requests();
  auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(manifest_requests(), before + 1);
  EXPECT_FALSE(r->available);
  EXPECT_EQ(stored().skipped_version, "1.4.0");

  r = check(true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->available);
  EXPECT_EQ(r->available->version, "1.4.0");
  EXPECT_FALSE(r->available->skipped);
  EXPECT_EQ(stored().skipped_version, std::nullopt);

  // A skip of a version other than the offered 1.4.0 must survive the manual check.
  skip_recorded("1.3.0");
  r = check(true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->available);
  EXPECT_EQ(stored().skipped_version, "1.3.0");
}

TEST_F(UpdateNetworkTest, ManifestResponseSizesAndStatus) {
  // Taken from what the constructor published and dumped again without extra whitespace, so the
  // padding below is the only filler.
  const std::string envelope =
      nlohmann::json::parse(testing::read_file(server_->nginx().root() / "ruded-author-update.json")).dump();
  // JSON allows trailing spaces, so the padded envelope stays valid and only its size decides:
  // 131,072 bytes pass, one more is refused. The size must not be below the envelope's, or the
  // unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return envelope + std::string(size - envelope.size(), ' '); };
  const struct {
    std::string body;  // nullopt-like "": removed
    bool present;
    std::string result;
  } cases[] = {
      {padded(131'072), true, "offered"},
      {padded(131'073), true, "The update service returned an oversized response."},
      {"", true, "The update service returned an invalid response size."},
      {"", false, "Update check failed and can be retried: HTTP status 404 Not Found"},
      {"{\"schema\":1}", true, "The signed update manifest envelope is invalid."},
  };
  for (const auto& c : cases) {
    // An empty body that is present becomes a file of zero bytes, which is a different error from
    // the 404 of a removed file.
    if (c.present) {
      serve("/ruded-author-update.json", c.body);
    } else {
      fs::remove(server_->nginx().root() / "ruded-author-update.json");
    }
    // The clock stands still across the rows, so the check must be manual: an automatic one could
    // answer from the manifest cached by the first row.
    const auto r = check(true);
    EXPECT_EQ(r ? (r->available ? "offered" : "none") : r.error(), c.result) << c.body.size();
  }
}

// Ten redirects are followed and an eleventh is refused. The last row serves one byte less than
// the signed size.
TEST_F(UpdateNetworkTest, DownloadRedirectsAndRefusals) {
  const struct {
    std::string path;
    std::string package_on_server;
    std::string result;
  } cases[] = {
      {std::string(kRelease) + "hop10/" + kName, package_, "1.4.0"},
      {std::string(kRelease) + "hop11/" + kName, package_, "Update download failed and can be retried: "},
      {std::string(kRelease) + "tohttp/" + kName, package_, "Update download failed and can be retried: "},
      {std::string(kRelease) + "missing/" + kName, package_,
       "Update download failed and can be retried: HTTP status 404 Not Found"},
      {std::string(kRelease) + kName, package_.substr(1),
       "The update package size does not match its signed manifest."},
  };
  for (const auto& c : cases) {
    publish(package_, c.path);
    ASSERT_TRUE(check(true));
    // Must come after publish(), which stores the full package again; the manifest keeps the size
    // and digest of the full one.
    serve(std::string(kRelease) + kName, c.package_on_server);
    const auto d = download();
    const std::string got = d ? d->version : d.error();
    // Compares only the start, since two rows leave the reason after the common prefix open.
    EXPECT_TRUE(got.starts_with(c.result)) << c.path << ": " << got;
    EXPECT_FALSE(fs::exists(updates_dir(env_.data_directory) / "ruded-author-1.4.0-amd64.part"));
  }
}

}  // namespace update_network_itest
}  // namespace ruded::app::updater
