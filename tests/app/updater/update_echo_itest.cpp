// The update check and the download against responses a static nginx never gives: chunked
// bodies (no declared length), a server that falls silent before or within a body, a
// throttled body and one cut short under its Content-Length. nginx loads Debian's echo
// module; each case is a host name of its own, which the server rewrites into a path prefix
// (the manifest's path is fixed, so the host tells the cases apart).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "app/updater/update_commands.hpp"
#include "app/updater/updater_files.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"
#include "update_server.hpp"

namespace ruded::app::updater {
namespace update_echo_itest {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kPackagePath = "/releases/native-v1.4.0/ruded-author-1.4.0-amd64.deb";
const std::vector<std::string> kHosts = {"chunked", "full", "over", "silenthead", "silentbody", "slow", "cut"};

std::string host_of(std::string_view mode) { return std::string(mode) + ".ruded.test"; }

std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 1000);
  return bytes;
}

class UpdateEchoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    package_ = new std::string(package_bytes(3 * 1024 * 1024 + 5));
    server_ = new test::UpdateServer(nginx_options);
    for (const std::string_view mode : {"slow", "cut"}) {
      server_->serve(std::string("/") + std::string(mode) + "/ruded-author-update.json",
                     envelope(server_->signer(), mode, *package_));
      server_->serve(std::string("/") + std::string(mode) + kPackagePath, *package_);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete package_;
  }

  static std::string envelope(const test::ReleaseSigner& signer, std::string_view mode, std::string_view package) {
    return signer.envelope(test::release_manifest("https://" + host_of(mode) + kPackagePath, package));
  }
  static testing::TestNginxOptions nginx_options(const test::ReleaseSigner& signer) {
    // The chunked package: small text, so a length mismatch is the only fault.
    const std::string small = "a chunked package";
    const std::string chunked = envelope(signer, "chunked", small);
    const std::string full = envelope(signer, "full", small);
    const std::string pad_full(kManifestResponseLimit - full.size(), ' ');
    std::string config = "    absolute_redirect off;\n";
    config += "    if ($host ~ \"^(?<mode>[a-z]+)\\.ruded\\.test$\") { rewrite ^ /$mode$uri last; }\n";
    config += "    default_type application/json;\n";
    config += "    location = /chunked/ruded-author-update.json { echo -n '" + chunked + "'; }\n";
    config += "    location = /chunked" + kPackagePath + " { echo -n '" + small + "'; }\n";
    config += "    location = /full/ruded-author-update.json { echo -n '" + full + "'; echo_duplicate " +
              std::to_string(pad_full.size()) + " ' '; }\n";
    config += "    location = /over/ruded-author-update.json { echo -n '" + full + "'; echo_duplicate " +
              std::to_string(pad_full.size() + 1) + " ' '; }\n";
    config += "    location = /silenthead/ruded-author-update.json { echo_sleep 31; echo -n '" + chunked + "'; }\n";
    config +=
        "    location = /silentbody/ruded-author-update.json { echo -n '{\"schema\":'; echo_flush; "
        "echo_sleep 31; echo -n '1}'; }\n";
    // Static files, throttled: 2 MiB/s after the first 64 KiB.
    config += "    location /slow/ { limit_rate_after 64k; limit_rate 2m; }\n";
    config += "    location /cut/ { limit_rate_after 64k; limit_rate 1m; }\n";
    std::string alt_names;
    for (const auto& mode : kHosts) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + host_of(mode);
    return {.server_config = config,
            .http_config = "",
            .subject_alt_names = alt_names,
            .access_log = true,
            .main_config = "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"};
  }

  // One updater of its own per case, so that the silent servers can be waited for at once.
  struct Updater {
    explicit Updater(std::string_view mode) {
      server_->configure(env, temp.path() / "data", host_of(mode));
      env.now = []() -> std::expected<std::uint64_t, std::string> { return kNow; };
      env.emit = [this](std::string_view, std::string body) -> std::expected<void, std::string> {
        events.push_back(nlohmann::json::parse(body));
        if (on_event) on_event(events.back());
        return {};
      };
    }
    // "offered", or the check's sentence.
    std::string check() {
      const auto r = testing::run_sync(runtime, check_for_update(state, env, true));
      return r ? (r->available ? "offered" : "none") : r.error();
    }
    std::string download() {
      const auto r = testing::run_sync(runtime, download_update(state, env));
      return r ? "downloaded " + std::to_string(r->size) : r.error();
    }
    [[nodiscard]] bool partial_left() const {
      return fs::exists(updates_dir(env.data_directory) / "ruded-author-1.4.0-amd64.part");
    }

    async::Runtime runtime;
    testing::TempDir temp;
    UpdaterState state{false};
    UpdaterEnvironment env;
    std::vector<nlohmann::json> events;
    std::function<void(const nlohmann::json&)> on_event;
  };

  static test::UpdateServer* server_;
  static std::string* package_;
};
test::UpdateServer* UpdateEchoTest::server_ = nullptr;
std::string* UpdateEchoTest::package_ = nullptr;

TEST_F(UpdateEchoTest, ChunkedManifestIsHeldToTheLimitAsItArrives) {
  const struct {
    std::string_view mode;
    std::string result;
  } cases[] = {
      {"chunked", "offered"},
      {"full", "offered"},  // 131,072 bytes
      {"over", "The update service returned an oversized response."},
  };
  for (const auto& c : cases) {
    Updater updater(c.mode);
    EXPECT_EQ(updater.check(), c.result) << c.mode;
  }
}

TEST_F(UpdateEchoTest, AChunkedPackageHasNoLengthToMatch) {
  Updater updater("chunked");
  ASSERT_EQ(updater.check(), "offered");
  EXPECT_EQ(updater.download(), "The update package size does not match its signed manifest.");
  EXPECT_TRUE(updater.events.empty());
  EXPECT_FALSE(updater.partial_left());
}

TEST_F(UpdateEchoTest, ASilentServerIsLeftAfterThirtySeconds) {
  // Both wait out the watchdog at the same time.
  auto before_head = std::async(std::launch::async, [] { return Updater("silenthead").check(); });
  auto within_body = std::async(std::launch::async, [] { return Updater("silentbody").check(); });
  EXPECT_EQ(before_head.get(), "Update check failed and can be retried: no data received for 30 s");
  EXPECT_EQ(within_body.get(), "no data received for 30 s");  // the head came: no retry prefix
}

TEST_F(UpdateEchoTest, AThrottledBodyStillArrivesInWholeBlocks) {
  Updater updater("slow");
  ASSERT_EQ(updater.check(), "offered");
  ASSERT_EQ(updater.download(), "downloaded " + std::to_string(package_->size()));
  EXPECT_EQ(testing::read_file(updates_dir(updater.env.data_directory) / "ruded-author-1.4.0-amd64.deb"), *package_);
  // 0, three blocks of 1 MiB, the rest, verified: however small the pieces nginx sends.
  std::vector<std::uint64_t> downloaded;
  for (const auto& event : updater.events) downloaded.push_back(event["downloaded"]);
  const std::uint64_t mib = 1U << 20;
  EXPECT_EQ(downloaded, (std::vector<std::uint64_t>{0, mib, 2 * mib, 3 * mib, package_->size(), package_->size()}));
  EXPECT_EQ(updater.events.back()["stage"], "verified");
}

TEST_F(UpdateEchoTest, ABodyCutShortUnderItsLengthIsAnInterruption) {
  Updater updater("cut");
  ASSERT_EQ(updater.check(), "offered");
  const fs::path served = server_->nginx().root() / ("cut" + kPackagePath);
  // After the first block the file shrinks under nginx, which then closes the connection
  // with the rest of the declared length unsent.
  updater.on_event = [&served](const nlohmann::json& event) {
    if (event["downloaded"] != 0) fs::resize_file(served, 0);
  };
  const std::string result = updater.download();
  EXPECT_TRUE(result.starts_with("Update download interrupted: ")) << result;
  EXPECT_FALSE(updater.partial_left());
  EXPECT_FALSE(fs::exists(updates_dir(updater.env.data_directory) / "ruded-author-1.4.0-amd64.deb"));
  server_->serve("/cut" + kPackagePath, *package_);
}

}  // namespace update_echo_itest
}  // namespace ruded::app::updater
