// The update check's cache, offer and staged-package rules, the skip and the download's
// body checks, with manifests signed by openssl. The update host is mapped to a closed port
// on 127.0.0.1, so any request that reaches the network fails at once and visibly.
#include "app/updater/update_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/state/content_storage_state.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/updater_files.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "release_signer.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app::updater {
namespace {

using records::ipc::UpdatePreferences;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kPackage(3000, 'k');
const std::string kPackageName = "ruded-author-1.4.0-amd64.deb";

std::string manifest_text(std::string_view version = "1.4.0", int rollout = 100) {
  const std::string v(version);
  return nlohmann::json{
      {"schema", 1},
      {"role", "author"},
      {"version", v},
      {"publishedAt", 1700},
      {"releaseNotes", "<b>Fixes</b>"},
      {"rolloutPercentage", rollout},
      {"targets",
       {{"linux-x86_64-deb",
         {{"url", "https://updates.ruded.test/releases/native-v" + v + "/ruded-author-" + v + "-amd64.deb"},
          {"sha256", encoding::hex_encode(crypto::sha256(as_bytes(kPackage)))},
          {"size", kPackage.size()},
          {"kind", "deb"}}}}}}
      .dump();
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new test::ReleaseSigner(); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  UpdateCheckTest() {
    env_.data_directory = temp_.path() / "data";
    env_.running_version = "1.0.0";
    env_.update_host = "updates.ruded.test";
    env_.release_key_pem = signer_->public_pem();
    env_.now = [this]() -> std::expected<std::uint64_t, std::string> { return now_; };
    env_.emit = [this](std::string_view, std::string body) -> std::expected<void, std::string> {
      events_.push_back(std::move(body));
      return {};
    };
    env_.ops = &ops_;
    env_.http.connect_to = "updates.ruded.test:443:127.0.0.1:1";
    env_.process_id = 7;
  }

  UpdatePreferences cached_prefs(std::uint64_t checked_at, std::string_view version = "1.4.0") {
    const std::string text = manifest_text(version);
    UpdatePreferences prefs;
    prefs.last_checked_at = checked_at;
    prefs.rollout_seed = std::string(64, '0');
    prefs.cached_manifest = records::ipc::CachedSignedManifest{encoding::base64_encode(as_bytes(text)),
                                                               encoding::base64_encode(signer_->sign(text))};
    return prefs;
  }
  void store(const UpdatePreferences& prefs) {
    ASSERT_TRUE(testing::run_sync(runtime_, save_update_preferences(ops_, env_.data_directory, prefs)));
  }
  UpdatePreferences stored() {
    return testing::run_sync(runtime_, load_update_preferences(ops_, env_.data_directory)).value();
  }
  Outcome<records::ipc::UpdateStatusView> check(bool manual) {
    return testing::run_sync(runtime_, check_for_update(state_, env_, manual));
  }
  Outcome<void> skip(std::string version) {
    return testing::run_sync(runtime_, skip_update(state_, env_, std::move(version)));
  }
  fs::path updates() const { return updates_dir(env_.data_directory); }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  static test::ReleaseSigner* signer_;
  async::Runtime runtime_;
  testing::TempDir temp_;
  testing::ScriptedFileOps ops_;
  ManagedStates states_ = build_managed_states(false);
  UpdaterState& state_ = *states_.updater;
  UpdaterEnvironment env_;
  std::uint64_t now_ = kNow;
  std::vector<std::string> events_;
};
test::ReleaseSigner* UpdateCheckTest::signer_ = nullptr;

constexpr std::string_view kRetry = "Update check failed and can be retried: ";

TEST_F(UpdateCheckTest, FirstCheckSavesTheSeedBeforeTheRequestFails) {
  const auto r = check(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kRetry)) << r.error();
  const auto prefs = stored();
  ASSERT_TRUE(prefs.rollout_seed);
  EXPECT_EQ(prefs.rollout_seed->size(), 64u);
  EXPECT_FALSE(prefs.last_checked_at);
}

TEST_F(UpdateCheckTest, CacheWindowAndClock) {
  const struct {
    std::uint64_t checked_at;
    bool manual;
    bool cached;
  } cases[] = {
      {kNow - 86'399, false, true},
      {kNow - 86'400, false, false},
      {kNow + 5000, false, true},
      {kNow - 1, true, false},
  };
  for (const auto& c : cases) {
    store(cached_prefs(c.checked_at));
    const auto r = check(c.manual);
    if (c.cached) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->available);
      EXPECT_EQ(r->available->version, "1.4.0");
      EXPECT_EQ(r->available->release_notes, "<b>Fixes</b>");
      EXPECT_FALSE(r->available->downloaded);
      EXPECT_EQ(r->last_checked_at, c.checked_at);
      EXPECT_EQ(r->next_check_at, c.checked_at + 86'400);
    } else {
      ASSERT_FALSE(r) << c.checked_at;
      EXPECT_TRUE(r.error().starts_with(kRetry)) << r.error();
    }
    EXPECT_EQ(stored(), cached_prefs(c.checked_at)) << "a cached or failed check writes nothing";
  }
}

TEST_F(UpdateCheckTest, AStaleOrReplayedCacheGoesToTheNetwork) {
  auto prefs = cached_prefs(kNow);
  prefs.cached_manifest->signature = encoding::base64_encode(Bytes(64, 1));
  store(prefs);
  EXPECT_TRUE(check(false).error().starts_with(kRetry));
  prefs = cached_prefs(kNow);
  prefs.highest_seen_version = "1.5.0";
  store(prefs);
  EXPECT_TRUE(check(false).error().starts_with(kRetry));
}

TEST_F(UpdateCheckTest, StagedPackageIsVerifiedAndTheRestTidied) {
  store(cached_prefs(kNow));
  write(updates() / kPackageName, kPackage);
  write(updates() / "ruded-author-1.3.0-amd64.deb", "old");
  write(updates() / "ruded-author-1.4.0-amd64.part", "partial");
  fs::create_directories(updates() / "keep-dir");
  auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->available->downloaded);
  EXPECT_FALSE(fs::exists(updates() / "ruded-author-1.3.0-amd64.deb"));
  EXPECT_FALSE(fs::exists(updates() / "ruded-author-1.4.0-amd64.part"));
  EXPECT_TRUE(fs::exists(updates() / "keep-dir"));

  std::string corrupt = kPackage;
  corrupt[10] = 'x';
  write(updates() / kPackageName, corrupt);
  r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->available->downloaded);
  EXPECT_FALSE(fs::exists(updates() / kPackageName));

  fs::create_directories(updates() / kPackageName);
  r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->available->downloaded);
  EXPECT_TRUE(fs::is_directory(updates() / kPackageName));
}

TEST_F(UpdateCheckTest, OfferRules) {
  const struct {
    std::string running;
    std::string version;
    int rollout;
    std::optional<std::string> skipped;
    std::string expect;  // "offered", "none" or the error
  } cases[] = {
      {"1.0.0", "1.4.0", 100, std::nullopt, "offered"},
      {"1.4.0", "1.4.0", 100, std::nullopt, "none"},
      {"1.0.0", "1.4.0", 0, std::nullopt, "none"},
      {"1.0.0", "1.4.0", 100, "1.4.0", "none"},
      {"1.0.0", "1.4.0", 100, "1.3.0", "offered"},
      // seed "000…0": SHA-256 begins 60 e0, 24800 mod 100 = 0
      {"1.0.0", "1.4.0", 1, std::nullopt, "offered"},
      {"x", "1.4.0", 100, std::nullopt, "The application version x is not a semantic version."},
  };
  for (const auto& c : cases) {
    env_.running_version = c.running;
    const std::string text = manifest_text(c.version, c.rollout);
    auto prefs = cached_prefs(kNow);
    prefs.cached_manifest = records::ipc::CachedSignedManifest{encoding::base64_encode(as_bytes(text)),
                                                               encoding::base64_encode(signer_->sign(text))};
    prefs.skipped_version = c.skipped;
    store(prefs);
    const auto r = check(false);
    const std::string got = !r ? r.error() : r->available ? "offered" : "none";
    EXPECT_EQ(got, c.expect) << c.running << " " << c.version << " " << c.rollout;
    if (r && r->available) {
      EXPECT_EQ(r->available->skipped, false);
    }
  }
  EXPECT_EQ(rollout_bucket(std::string(64, '0')), 0u);
}

TEST_F(UpdateCheckTest, SkipRecordsTheVersionAndEmptiesTheDirectory) {
  EXPECT_EQ(skip("1.4.0").error(), "That update is no longer pending.");
  store(cached_prefs(kNow));
  write(updates() / kPackageName, kPackage);
  fs::create_directories(updates() / "sub");
  ASSERT_TRUE(check(false));
  EXPECT_EQ(skip("1.4.0 ").error(), "That update is no longer pending.");
  EXPECT_EQ(skip("v1.4.0").error(), "That update is no longer pending.");
  ASSERT_TRUE(skip("1.4.0"));
  EXPECT_EQ(stored().skipped_version, "1.4.0");
  EXPECT_FALSE(fs::exists(updates() / kPackageName));
  EXPECT_TRUE(fs::exists(updates() / "sub"));
  EXPECT_EQ(skip("1.4.0").error(), "That update is no longer pending.");
  const auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->available);  // an automatic check keeps the skip
  EXPECT_EQ(testing::run_sync(runtime_, download_update(state_, env_)).error(),
            "Check for an update before downloading.");
}

TEST_F(UpdateCheckTest, InstallCopiesTheVerifiedPackageAndStartsTheLauncher) {
  const fs::path launcher = temp_.path() / "launcher";
  const fs::path started = temp_.path() / "started";
  write(launcher, "#!/bin/sh\nprintf '%s' \"$1\" > " + started.string() + ".tmp && mv " + started.string() + ".tmp " +
                      started.string() + "\n");
  fs::permissions(launcher, fs::perms::owner_all);
  int exits = 0;
  InstallEnvironment install{launcher, "/nonexistent/pkexec", false, [&exits] { ++exits; }};
  const auto apply = [&]() {
    const auto r = testing::run_sync(runtime_, apply_update(states_, env_, install));
    return r ? r->message : r.error();
  };
  const auto copies = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(env_.data_directory)) {
      n += entry.path().filename().string().starts_with("update-install-") ? 1 : 0;
    }
    return n;
  };
  fs::create_directories(env_.data_directory);
  EXPECT_EQ(apply(), "Check for an update before installing.");
  store(cached_prefs(kNow));
  ASSERT_TRUE(check(false));
  EXPECT_EQ(apply(), "Download the update before installing it.");
  write(updates() / kPackageName, kPackage);
  ASSERT_TRUE(check(false).value().available->downloaded);
  {
    auto publishing = states_.content_storage->publication_lock->try_lock();
    EXPECT_EQ(apply(), "Update ready. Finish the active chapter publication, then retry installation.");
  }
  EXPECT_EQ(apply(), "Install pkexec so Ruded can install updates, then retry installation.");
  EXPECT_EQ(copies(), 0);
  std::string corrupt = kPackage;
  corrupt[0] = 'x';
  write(updates() / kPackageName, corrupt);
  EXPECT_EQ(apply(), "The staged update changed after download.");
  EXPECT_EQ(copies(), 0);
  write(updates() / kPackageName, kPackage);
  install.pkexec = "/bin/sh";
  EXPECT_EQ(apply(), "The verified package installer is open. Complete its prompts to update Ruded.");
  EXPECT_EQ(exits, 1);
  for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const fs::path copy = testing::read_file(started);
  EXPECT_EQ(copy.filename(), kPackageName);
  EXPECT_EQ(copy.parent_path().parent_path(), env_.data_directory);
  EXPECT_EQ(testing::read_file(copy), kPackage);
  EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(PackageSinkTest, CountsHashesAndWrites) {
  testing::TempDir temp;
  const auto path = temp.path() / "p.part";
  auto& ops = files::system_file_ops();
  const std::string body = "0123456789";
  const records::ipc::UpdateArtifact artifact{"u", encoding::hex_encode(crypto::sha256(as_bytes(body))), body.size(),
                                              "deb"};
  const auto run = [&](std::vector<std::string_view> blocks) {
    const int fd = ops.open(path, files::OpenMode::CreateTruncate).value();
    files::FileCloser closer(ops, fd);
    std::vector<std::uint64_t> progress;
    PackageSink sink(ops, fd, artifact, [&progress](std::uint64_t n) -> Outcome<void> {
      progress.push_back(n);
      return {};
    });
    for (const auto block : blocks) {
      if (auto kept = sink.accept(as_bytes(block)); !kept) return kept.error();
    }
    if (auto done = sink.finish(); !done) return done.error();
    return std::string("verified ") + std::to_string(progress.back());
  };
  EXPECT_EQ(run({"01234", "56789"}), "verified 10");
  EXPECT_EQ(run({"01234", "567890"}), "The update package exceeded its signed size.");
  EXPECT_EQ(run({"01234", "5678"}), "The downloaded update failed signed integrity verification.");
  EXPECT_EQ(run({"01234", "5678x"}), "The downloaded update failed signed integrity verification.");
}

TEST(PackageSinkTest, CountGuardsAtTheEdgesOf64Bits) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::string overflowed = "The update package size overflowed.";
  const std::string exceeded = "The update package exceeded its signed size.";
  const struct {
    std::uint64_t received, block, signed_size;
    std::string result;
  } cases[] = {
      {0, 10, 10, "10"},
      {0, 0, 0, "0"},
      {5, 6, 10, exceeded},
      {kMax - 5, 5, kMax, std::to_string(kMax)},
      {kMax - 5, 6, kMax, overflowed},  // wraps to 0: would pass a size test on its own
      {kMax, 1, kMax, overflowed},
      {1, kMax, kMax, overflowed},
      {kMax - 1, 1, kMax - 1, exceeded},
  };
  for (const auto& c : cases) {
    const auto r = count_package_block(c.received, c.block, c.signed_size);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.received << " + " << c.block;
  }
}

TEST(PartialFileNameTest, LastExtensionReplaced) {
  EXPECT_EQ(partial_file_name("setup-1.4.0.exe"), "setup-1.4.0.part");
  EXPECT_EQ(partial_file_name("ruded-author-1.4.0-amd64.deb"), "ruded-author-1.4.0-amd64.part");
  EXPECT_EQ(partial_file_name("package"), "package.part");
  EXPECT_EQ(partial_file_name(".deb"), ".deb.part");
}

}  // namespace
}  // namespace ruded::app::updater
