// The update check's cache, offer and staged-package rules, the skip and the download's
// body checks, with manifests signed by openssl. The update host is mapped to a closed port
// on 127.0.0.1, so any request that reaches the network fails at once and visibly.
#include "app/updater/update_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <sys/file.h>
#include <fcntl.h>
#include <thread>

#include "app/state/author_network_state.hpp"
#include "app/state/author_service_session.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/reader_network_state.hpp"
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

using updater::UpdatePreferences;
namespace fs = std::filesystem;

// Drives the check, skip, apply and download commands against a temporary data directory, with a
// fixed clock and a signed manifest placed in the preferences cache. The fixture writes
// preferences and packages to disk and runs each asynchronous command to its end, so steps pass
// state on through those files and the shared updater state. A check answered from the cache
// succeeds, while one that needs the host fails with kRetry; that difference tells the tests which
// path was taken. Installing needs a check that made an offer and a verified package first. The
// package sink and the partial file name are tested without the fixture.
constexpr std::uint64_t kNow = 1'800'000'000;
// The manifest signs the digest and size of these bytes. A test that changes one byte keeps the
// size right, so only the hash can catch it.
const std::string kPackage(3000, 'k');
// Must equal the last path segment of the URL that manifest_text builds for 1.4.0, since a staged
// package is looked for under this name.
const std::string kPackageName = "ruded-author-1.4.0-amd64.deb";

// Without `deb_target` the release has only a Windows package.
std::string manifest_text(std::string_view version = "1.4.0", int rollout = 100, bool deb_target = true) {
  const std::string v(version);
  const std::string release = "https://updates.ruded.test/releases/native-v" + v + "/ruded-author-" + v;
  // Digest and size come from kPackage whatever the version, so a staged file has to hold exactly
  // those bytes to verify.
  const std::string digest = encoding::hex_encode(crypto::sha256(as_bytes(kPackage)));
  nlohmann::json targets;
  if (deb_target) {
    targets["linux-x86_64-deb"] = {{"url", release + "-amd64.deb"}, {"sha256", digest}, {"size", kPackage.size()},
                                   {"kind", "deb"}};
  } else {
    targets["windows-x86_64-nsis"] = {{"url", release + "-setup.exe"}, {"sha256", digest},
                                      {"size", kPackage.size()}, {"kind", "nsis"}};
  }
  return nlohmann::json{{"schema", 1},         {"role", "author"},         {"version", v},
                        {"publishedAt", 1700}, {"releaseNotes", "<b>Fixes</b>"}, {"rolloutPercentage", rollout},
                        {"targets", targets}}
      .dump();
}

// Each test has its own directory, states and environment; only the signer is shared by the suite.
// The constructor body runs after all members exist, so it can point env_ at temp_, ops_ and now_.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The signer lasts for the whole suite, so the public key given to each environment matches the
  // signatures that the helpers make.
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
    // Reads now_ at the time of the call through the captured fixture, so the clock is whatever
    // the member holds then.
    env_.now = [this]() -> std::expected<std::uint64_t, std::string> { return now_; };
    env_.emit = [this](std::string_view, std::string body) -> std::expected<void, std::string> {
      events_.push_back(std::move(body));
      return {};
    };
    env_.ops = &ops_;
    env_.http.connect_to = "updates.ruded.test:443:127.0.0.1:1";
    env_.process_id = 7;
  }

  // The signature covers exactly the string that is stored in base64, so text and signature have
  // to come from the same dump. The seed of 64 zeros falls in rollout bucket 0, which makes the
  // rollout results repeatable.
  UpdatePreferences cached_prefs(std::uint64_t checked_at, std::string_view version = "1.4.0") {
    const std::string text = manifest_text(version);
    UpdatePreferences prefs;
    prefs.last_checked_at = checked_at;
    prefs.rollout_seed = std::string(64, '0');
    prefs.cached_manifest = updater::CachedSignedManifest{encoding::base64_encode(as_bytes(text)),
                                                          encoding::base64_encode(signer_->sign(text))};
    return prefs;
  }
  // An ASSERT in a helper returns from the helper only: a failed save marks the test as failed,
  // but the caller goes on.
  void store(const UpdatePreferences& prefs) {
    ASSERT_TRUE(testing::run_sync(runtime_, save_update_preferences(ops_, env_.data_directory, prefs)));
  }
  // Loads from disk, not from the state in memory, so the tests see what a command really
  // persisted.
  UpdatePreferences stored() {
    return testing::run_sync(runtime_, load_update_preferences(ops_, env_.data_directory)).value();
  }
  // Blocks until the coroutine ends. With manual set, the check passes over even a fresh cache.
  Outcome<contract::UpdateStatusView> check(bool manual) {
    return testing::run_sync(runtime_, check_for_update(state_, env_, manual));
  }
  Outcome<void> skip(std::string version) {
    return testing::run_sync(runtime_, skip_update(state_, env_, std::move(version)));
  }
  fs::path updates() const { return updates_dir(env_.data_directory); }
  // Creates missing parents and replaces an existing file whole. The stream is a temporary, closed
  // at the end of the statement, so the next command reads the complete bytes.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  static test::ReleaseSigner* signer_;
  async::Runtime runtime_;
  testing::TempDir temp_;
  testing::ScriptedFileOps ops_;
  ManagedStates states_ = build_managed_states(false);
  // Refers into states_, so it has to be declared after it.
  UpdaterState& state_ = *states_.updater;
  UpdaterEnvironment env_;
  std::uint64_t now_ = kNow;
  std::vector<std::string> events_;
};
test::ReleaseSigner* UpdateCheckTest::signer_ = nullptr;

// Prefix of the error when the request itself fails; the tests read it as proof that the check did
// not stop at the cache.
constexpr std::string_view kRetry = "Update check failed and can be retried: ";

// The seed has to survive a failed request, or each retry could land the installation in another
// rollout bucket. The check time stays unset, so a failure does not open a cache window.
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
  // The window is 86,400 s long and excludes its end: an age of 86,399 s is served from the cache,
  // 86,400 s goes to the network. A check time 5000 s ahead of the clock still counts as fresh,
  // and a manual check ignores an entry only 1 s old.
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
    // Stored anew for each row, so the comparison at the end of the loop has a known starting
    // point.
    store(cached_prefs(c.checked_at));
    const auto r = check(c.manual);
    if (c.cached) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->available);
      EXPECT_EQ(r->available->version, "1.4.0");
      EXPECT_EQ(r->available->release_notes, "<b>Fixes</b>");
      EXPECT_FALSE(r->available->downloaded);
      EXPECT_EQ(r->last_checked_at, c.checked_at);
      // The next check is counted from the stored check time, not from the clock, so a cached
      // answer does not push it back.
      EXPECT_EQ(r->next_check_at, c.checked_at + 86'400);
    } else {
      ASSERT_FALSE(r) << c.checked_at;
      EXPECT_TRUE(r.error().starts_with(kRetry)) << r.error();
    }
    EXPECT_EQ(stored(), cached_prefs(c.checked_at)) << "a cached or failed check writes nothing";
  }
}

// Both halves start from a cache checked at kNow, which would otherwise be served, so only the
// changed field can send the check to the network.
TEST_F(UpdateCheckTest, AStaleOrReplayedCacheGoesToTheNetwork) {
  auto prefs = cached_prefs(kNow);
  // Valid base64 that decodes to bytes which do not verify against the manifest text.
  prefs.cached_manifest->signature = encoding::base64_encode(Bytes(64, 1));
  store(prefs);
  EXPECT_TRUE(check(false).error().starts_with(kRetry));
  prefs = cached_prefs(kNow);
  // The cached 1.4.0 is properly signed but lower than a version already seen, so it is treated as
  // a replay of an older release and not offered.
  prefs.highest_seen_version = "1.5.0";
  store(prefs);
  EXPECT_TRUE(check(false).error().starts_with(kRetry));
}

TEST_F(UpdateCheckTest, StagedPackageIsVerifiedAndTheRestTidied) {
  store(cached_prefs(kNow));
  write(updates() / kPackageName, kPackage);
  write(updates() / "ruded-author-1.3.0-amd64.deb", "old");
  write(updates() / "ruded-author-1.4.0-amd64.part", "partial");
  // The tidying removes stale files but leaves directories alone.
  fs::create_directories(updates() / "keep-dir");
  auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->available->downloaded);
  EXPECT_FALSE(fs::exists(updates() / "ruded-author-1.3.0-amd64.deb"));
  EXPECT_FALSE(fs::exists(updates() / "ruded-author-1.4.0-amd64.part"));
  EXPECT_TRUE(fs::exists(updates() / "keep-dir"));

  std::string corrupt = kPackage;
  // Same length, different digest: the file is deleted, while the offer stays and is merely no
  // longer marked as downloaded.
  corrupt[10] = 'x';
  write(updates() / kPackageName, corrupt);
  r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->available->downloaded);
  EXPECT_FALSE(fs::exists(updates() / kPackageName));

  // A directory under the package's own name is neither taken for a package nor removed.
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
    // The default lets the rows that have a package for this platform leave the field out.
    bool deb_target = true;
  } cases[] = {
      {"1.0.0", "1.4.0", 100, std::nullopt, "offered"},
      {"1.4.0", "1.4.0", 100, std::nullopt, "none"},
      {"1.0.0", "1.4.0", 0, std::nullopt, "none"},
      {"1.0.0", "1.4.0", 100, "1.4.0", "none"},
      {"1.0.0", "1.4.0", 100, "1.3.0", "offered"},
      // seed "000…0": SHA-256 begins 60 e0, 24800 mod 100 = 0
      {"1.0.0", "1.4.0", 1, std::nullopt, "offered"},
      {"x", "1.4.0", 100, std::nullopt, "The application version x is not a semantic version."},
      // No package for this platform: refused whether or not the release is newer.
      {"1.0.0", "1.4.0", 100, std::nullopt, "Version 1.4.0 has no package for this installation.", false},
      {"1.4.0", "1.4.0", 100, std::nullopt, "Version 1.4.0 has no package for this installation.", false},
      {"1.5.0", "1.4.0", 0, "1.4.0", "Version 1.4.0 has no package for this installation.", false},
  };
  for (const auto& c : cases) {
    env_.running_version = c.running;
    const std::string text = manifest_text(c.version, c.rollout, c.deb_target);
    auto prefs = cached_prefs(kNow);
    // cached_prefs signs a manifest with a full rollout and a deb target, so the row's own text
    // needs a signature of its own to replace it.
    prefs.cached_manifest = updater::CachedSignedManifest{encoding::base64_encode(as_bytes(text)),
                                                          encoding::base64_encode(signer_->sign(text))};
    prefs.skipped_version = c.skipped;
    store(prefs);
    const auto r = check(false);
    // Folds the three outcomes into one text: the error if the check failed, otherwise whether it
    // carries an offer.
    const std::string got = !r ? r.error() : r->available ? "offered" : "none";
    EXPECT_EQ(got, c.expect) << c.running << " " << c.version << " " << c.rollout;
    if (r && r->available) {
      EXPECT_EQ(r->available->skipped, false);
    }
  }
  // Pins the bucket that the rollout rows rest on. Bucket 0 is inside a rollout of 1 percent, but
  // a rollout of 0 percent leaves out even this one.
  EXPECT_EQ(rollout_bucket(std::string(64, '0')), 0u);
}

TEST_F(UpdateCheckTest, SkipRecordsTheVersionAndEmptiesTheDirectory) {
  // No check has made an offer yet, so there is nothing to skip.
  EXPECT_EQ(skip("1.4.0").error(), "That update is no longer pending.");
  store(cached_prefs(kNow));
  write(updates() / kPackageName, kPackage);
  fs::create_directories(updates() / "sub");
  ASSERT_TRUE(check(false));
  // The version has to match the offered text exactly: neither a trailing space nor a leading v is
  // normalised away.
  EXPECT_EQ(skip("1.4.0 ").error(), "That update is no longer pending.");
  EXPECT_EQ(skip("v1.4.0").error(), "That update is no longer pending.");
  ASSERT_TRUE(skip("1.4.0"));
  EXPECT_EQ(stored().skipped_version, "1.4.0");
  EXPECT_FALSE(fs::exists(updates() / kPackageName));
  EXPECT_TRUE(fs::exists(updates() / "sub"));
  // The first skip also withdrew the offer, so repeating it is refused, and the download further
  // down is refused for the same reason.
  EXPECT_EQ(skip("1.4.0").error(), "That update is no longer pending.");
  const auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->available);  // an automatic check keeps the skip
  EXPECT_EQ(testing::run_sync(runtime_, download_update(state_, env_)).error(),
            "Check for an update before downloading.");
}

// The launcher here stands in for the installed one: it reports the descriptor it got as 3,
// waits for the test, then records a failed install as the real one does and removes its copy.
TEST_F(UpdateCheckTest, InstallCopiesTheVerifiedPackageAndStartsTheLauncher) {
  const fs::path launcher = temp_.path() / "launcher";
  const fs::path started = temp_.path() / "started";
  const fs::path lock_target = temp_.path() / "fd3";
  const fs::path go = temp_.path() / "go";
  // The launcher gets the copy's path as its first argument. For data/update-install-X/p.deb, dir
  // becomes data/update-install-X and data the directory above it. The started file and the
  // install record are written under another name and then moved into place, so a reader that sees
  // them never finds them half written.
  write(launcher, "#!/bin/sh\ncopy=$1 dir=${1%/*}\ndata=${dir%/*}\n"
                  "readlink /proc/$$/fd/3 > " + lock_target.string() + "\n"
                  "printf '%s' \"$copy\" > " + started.string() + ".tmp && mv " + started.string() + ".tmp " +
                      started.string() + "\n"
                  "while [ ! -e " + go.string() + " ]; do sleep 0.02; done\n"
                  "printf 'package %s\\nstatus 100\\nE: Could not get lock /var/lib/dpkg/lock-frontend\\n' "
                  "\"${copy##*/}\" > \"$data/.record\" && mv \"$data/.record\" \"$data/update-install.status\"\n"
                  "rm -rf \"$dir\"\n");
  fs::permissions(launcher, fs::perms::owner_all);
  int exits = 0;
  // The pkexec path does not exist at first, so that refusal can be tested; a working program is
  // put in later. The callback counts the requests to exit instead of ending the test process.
  InstallEnvironment install{launcher, "/nonexistent/pkexec", false, [&exits] { ++exits; }};
  // Returns the success message or the error as one text. The lambda holds install by reference,
  // so later changes to it take effect.
  const auto apply = [&]() {
    const auto r = testing::run_sync(runtime_, apply_update(states_, env_, install));
    return r ? r->message : r.error();
  };
  // Counts entries with the install copy prefix; zero after a refusal shows that nothing was left
  // behind.
  const auto copies = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(env_.data_directory)) {
      n += entry.path().filename().string().starts_with("update-install-") ? 1 : 0;
    }
    return n;
  };
  const auto record = env_.data_directory / "update-install.status";
  fs::create_directories(env_.data_directory);
  EXPECT_EQ(apply(), "Check for an update before installing.");
  store(cached_prefs(kNow));
  ASSERT_TRUE(check(false));
  EXPECT_EQ(apply(), "Download the update before installing it.");
  // Puts the package where a download would leave it. The check that follows verifies it and marks
  // the offer as downloaded.
  write(updates() / kPackageName, kPackage);
  ASSERT_TRUE(check(false).value().available->downloaded);
  {
    // The guard lives until the end of this block, so the next call gets past the publication lock
    // and meets the missing pkexec.
    auto publishing = states_.content_storage->publication_lock->try_lock();
    EXPECT_EQ(apply(), "Update ready. Finish the active chapter publication, then retry installation.");
  }
  EXPECT_EQ(apply(), "Install pkexec so Ruded can install updates, then retry installation.");
  EXPECT_EQ(copies(), 0);
  // Changed after the check had verified it: apply has to verify the bytes again and not rely on
  // the earlier result.
  std::string corrupt = kPackage;
  corrupt[0] = 'x';
  write(updates() / kPackageName, corrupt);
  EXPECT_EQ(apply(), "The staged update changed after download.");
  EXPECT_EQ(copies(), 0);
  EXPECT_FALSE(fs::exists(record)) << "no install began";
  write(updates() / kPackageName, kPackage);
  // The shell takes the place of pkexec: it exists and runs the launcher script it is given,
  // without asking for privileges.
  install.pkexec = "/bin/sh";
  EXPECT_EQ(apply(), "The verified package installer is open. Complete its prompts to update Ruded.");
  // One exit in total, so none of the refusals above asked for one.
  EXPECT_EQ(exits, 1);
  // Waits at most 400 times 25 ms, which is 10 s, for the launcher to report.
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const fs::path copy = testing::read_file(started);
  EXPECT_EQ(copy.filename(), kPackageName);
  EXPECT_EQ(copy.parent_path().parent_path(), env_.data_directory);
  EXPECT_EQ(testing::read_file(copy), kPackage);
  // Only the owner may enter the copy's directory, so other users cannot swap the package between
  // its verification and its installation.
  EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Descriptor 3 is the copy's directory itself. The launcher inherits it, and the lock on it
  // lasts as long as the launcher keeps it open.
  EXPECT_EQ(testing::read_file(lock_target), copy.parent_path().string() + "\n");
  // The record is written when the install begins and has no status line yet; the launcher
  // replaces it with its result.
  EXPECT_EQ(testing::read_file(record),
            "package " + kPackageName + "\ncopy " + copy.parent_path().filename().string() + "\n");

  // While the launcher runs its copy is locked: a check keeps it and shows no failure.
  EXPECT_TRUE(install_copy_in_use(copy.parent_path()));
  auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->available->downloaded);
  EXPECT_EQ(r->install_failure, std::nullopt);
  EXPECT_TRUE(fs::exists(copy));

  // The install failed: the next checks show what the launcher recorded with the offer.
  write(go, "");
  // Removing the directory is the launcher's last step, after the record was moved into place, so
  // once it is gone the record is complete.
  for (int i = 0; i < 400 && fs::exists(copy.parent_path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Two passes, because showing the failure must not use up the record.
  for (int pass = 0; pass < 2; ++pass) {
    r = check(false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->available->downloaded);
    EXPECT_EQ(r->install_failure, "The installer ended with status 100: E: Could not get lock /var/lib/dpkg/lock-frontend");
  }
}

// What a check makes of the install record it finds: shown with an offer of the same
// downloaded package, otherwise removed.
TEST_F(UpdateCheckTest, TheInstallRecordGoesWithTheOfferItConcerns) {
  store(cached_prefs(kNow));
  const auto record = env_.data_directory / "update-install.status";
  const std::string package = "package " + kPackageName + "\n";
  // A record without a status but with a copy line means the launcher died on the way. With a
  // status, the output after it is appended: line breaks inside it stay, the last one goes, a tab
  // or bell becomes a space and the invalid byte ff becomes U+FFFD. Nothing is shown for another
  // package, status 0, a package no longer staged, a malformed record or an overlong one.
  const struct {
    std::string text;
    std::optional<std::string> shown;  // none: not shown, and removed
    bool staged = true;
  } cases[] = {
      {package + "copy update-install-Ab12Cd\n", "The installer stopped before it finished."},
      {package + "status 126\nError executing command as another user: Request dismissed\n",
       "The installer ended with status 126: Error executing command as another user: Request dismissed"},
      {package + "status 100\n ruded-author : Depends: missing but it is not installable\nE: Unable to correct problems\n",
       "The installer ended with status 100:  ruded-author : Depends: missing but it is not installable\n"
       "E: Unable to correct problems"},
      {package + "status 1\n", "The installer ended with status 1."},
      {package + "status 100\ntab\there, bell\a, bad \xff\n", "The installer ended with status 100: tab here, bell , bad \uFFFD"},
      {"package ruded-author-1.3.0-amd64.deb\nstatus 100\nE: old\n", std::nullopt},
      {package + "status 0\n", std::nullopt},
      {package + "status 100\n", std::nullopt, false},
      {"", std::nullopt},
      {package + "E: output without a status\n", std::nullopt},
      {package + "status -1\n", std::nullopt},
      {"package ../x\nstatus 100\n", std::nullopt},
      {package + "status 100\n" + std::string(17'000, 'x') + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is written or removed for each row, so a row does not depend on what the one before
    // left behind.
    if (c.staged) {
      write(updates() / kPackageName, kPackage);
    } else {
      fs::remove(updates() / kPackageName);
    }
    write(record, c.text);
    const auto r = check(false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->install_failure, c.shown) << c.text;
    // The record stays on disk exactly when it was shown, so a later check can show it again.
    EXPECT_EQ(fs::exists(record), c.shown.has_value()) << c.text;
  }
}

// Each busy lock held from its row of the table on: the refusal names the first of them, and
// every lock the refused call took is free again afterwards.
TEST_F(UpdateCheckTest, ApplyTriesTheBusyLocksInOrder) {
  // No launcher file is written: each call in this test ends in a refusal before one would be
  // started.
  InstallEnvironment install{temp_.path() / "launcher", "/bin/sh", false, [] {}};
  const auto apply = [&] {
    const auto r = testing::run_sync(runtime_, apply_update(states_, env_, install));
    return r ? r->message : r.error();
  };
  auto& content = *states_.content_storage;
  auto& author = *states_.author_network;
  auto& reader = *states_.reader_network;
  // The guards have different types. A shared_ptr to void can hold them all in one list, and its
  // deleter still destroys the real guard, which releases the lock.
  const auto keep = [](auto guard) -> std::shared_ptr<void> {
    EXPECT_TRUE(guard) << "the test could take the lock";
    return std::make_shared<decltype(guard)>(std::move(guard));
  };
  const std::string publisher = "Update ready. Finish the active publisher operation, then retry installation.";
  const std::string stop_service = "Update ready. Stop the Author service, then retry installation.";
  const struct {
    std::function<std::shared_ptr<void>()> hold;
    std::string refusal;
  } rows[] = {
      {[&] { return keep(content.publication_lock->try_lock()); },
       "Update ready. Finish the active chapter publication, then retry installation."},
      {[&] { return keep(content.prefetch_lock->try_lock()); },
       "Update ready. Finish the active Reader prefetch, then retry installation."},
      {[&] { return keep(content.purchase_lock->try_lock()); },
       "Update ready. Finish the active content purchase, then retry installation."},
      {[&] { return keep(author.operation_lock.try_lock()); }, publisher},
      {[&] { return keep(author.service_session.try_lock()); }, publisher},
      {[&] { return keep(reader.reader_operation_lock.try_lock()); },
       "Update ready. Finish the active Reader operation, then retry installation."},
      {[&] { return keep(reader.network_lock.try_lock()); },
       "Update ready. Finish the active network operation, then retry installation."},
  };
  for (std::size_t first = 0; first < std::size(rows); ++first) {
    std::vector<std::shared_ptr<void>> held;
    // For first = 2, rows 2 to 6 are held and rows 0 and 1 are free. A call that tried a later
    // lock before its turn would name that one instead of row 2. The guards are released at the
    // end of each pass.
    for (std::size_t row = first; row < std::size(rows); ++row) held.push_back(rows[row].hold());
    EXPECT_EQ(apply(), rows[first].refusal) << "held from row " << first + 1;
  }
  EXPECT_EQ(apply(), "Check for an update before installing.") << "a refusal keeps no lock";

  // A running author service is refused once its slot is taken: after the locks before it,
  // before the Reader's.
  (**author.service_session.try_lock()) = std::make_shared<AuthorServiceSession>();
  // The guard used to fill the slot was a temporary and is already released, so the refusal comes
  // from the session in the slot, not from a busy lock.
  EXPECT_EQ(apply(), stop_service);
  {
    // Row 5 is the Reader's operation lock. It is busy too, yet the running service is named, so
    // the slot is examined first.
    const auto reading = rows[5].hold();
    EXPECT_EQ(apply(), stop_service);
    // Row 2 is the purchase lock, which comes before the service slot and therefore wins.
    const auto purchasing = rows[2].hold();
    EXPECT_EQ(apply(), rows[2].refusal);
  }
  (**author.service_session.try_lock()).reset();

  // The busy locks come first and stay held while the call waits for a running updater
  // command, so no publication can begin meanwhile.
  auto updater_busy = state_.download_lock.try_lock();
  ASSERT_TRUE(updater_busy);
  // Started without waiting for the result, so the test can look at the locks while the call is
  // suspended on the updater's lock.
  auto waiting = boost::asio::co_spawn(runtime_.executor(), apply_update(states_, env_, install), boost::asio::use_future);
  bool busy_locks_taken = false;
  for (int i = 0; i < 400 && !busy_locks_taken; ++i) {
    // The network lock is the last of the seven, so once it is taken the call holds the ones
    // before it as well.
    busy_locks_taken = !reader.network_lock.try_lock();
    if (!busy_locks_taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(busy_locks_taken);
  EXPECT_FALSE(content.publication_lock->try_lock());
  // Still pending after 50 ms: a busy updater command is waited for, not refused as the other
  // locks are.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  updater_busy->unlock();
  const auto after_wait = waiting.get();
  // No check was made in this test, so the resumed call ends here, and the line below shows that
  // it gave its locks back.
  EXPECT_EQ(after_wait ? after_wait->message : after_wait.error(), "Check for an update before installing.");
  EXPECT_TRUE(content.publication_lock->try_lock());
}

// The check's clean-up removes the install copies that no launcher holds; a copy whose
// launcher still runs (it holds the copy directory's lock) stays.
TEST_F(UpdateCheckTest, CheckSweepsInstallCopiesNoLauncherHolds) {
  store(cached_prefs(kNow));
  const fs::path left = env_.data_directory / "update-install-Ab12Cd";
  const fs::path running = env_.data_directory / "update-install-Xy34Zw";
  // Shares the prefix of the copies but is a plain file, so the sweep has to leave it.
  const fs::path other = env_.data_directory / "update-install-notes";
  write(left / kPackageName, kPackage);
  write(running / kPackageName, kPackage);
  write(other, "a file, not a copy");
  // An flock belongs to the open file description. The check opens the directory anew and
  // therefore meets this lock although both run in one process.
  const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running / kPackageName));
  EXPECT_TRUE(fs::exists(other));
  ::close(lock);  // the launcher ended without removing its copy
  // Closing the only descriptor dropped the lock, so this check treats the copy as abandoned.
  r = check(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(running));
}

TEST(PackageSinkTest, CountsHashesAndWrites) {
  testing::TempDir temp;
  const auto path = temp.path() / "p.part";
  auto& ops = files::system_file_ops();
  const std::string body = "0123456789";
  // The signed values are the hash and length of the ten bytes above; each run below is measured
  // against them.
  const updater::UpdateArtifact artifact{"u", encoding::hex_encode(crypto::sha256(as_bytes(body))), body.size(), "deb"};
  const auto run = [&](std::vector<std::string_view> blocks) {
    const int fd = ops.open(path, files::OpenMode::CreateTruncate).value();
    // Closes the descriptor on each way out of the lambda, the early error returns included.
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
  // Five and five bytes reach the signed 10. With 5 + 6 = 11 the second block is refused on
  // arrival. Nine bytes pass the running count and fail only in finish, as do ten bytes with a
  // wrong last one, which only the digest can tell.
  EXPECT_EQ(run({"01234", "56789"}), "verified 10");
  EXPECT_EQ(run({"01234", "567890"}), "The update package exceeded its signed size.");
  EXPECT_EQ(run({"01234", "5678"}), "The downloaded update failed signed integrity verification.");
  EXPECT_EQ(run({"01234", "5678x"}), "The downloaded update failed signed integrity verification.");
}

TEST(PackageSinkTest, CountGuardsAtTheEdgesOf64Bits) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::string overflowed = "The update package size overflowed.";
  const std::string exceeded = "The update package exceeded its signed size.";
  // The sum is tested for overflow before it is compared with the signed size. 5 + 6 = 11 is over
  // 10, and the last row's sum is exactly kMax, which still fits 64 bits and is only one over its
  // limit, so it is reported as exceeded and not as overflowed.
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

// Only what follows the last dot is replaced, so the dots of the version stay. A name without a
// dot gets the extension appended, and so does one whose only dot comes first, since that counts
// as the name itself.
TEST(PartialFileNameTest, LastExtensionReplaced) {
  EXPECT_EQ(partial_file_name("setup-1.4.0.exe"), "setup-1.4.0.part");
  EXPECT_EQ(partial_file_name("ruded-author-1.4.0-amd64.deb"), "ruded-author-1.4.0-amd64.part");
  EXPECT_EQ(partial_file_name("package"), "package.part");
  EXPECT_EQ(partial_file_name(".deb"), ".deb.part");
}

}  // namespace
}  // namespace ruded::app::updater
