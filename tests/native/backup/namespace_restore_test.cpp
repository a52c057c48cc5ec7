#include "native/backup/namespace_restore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/backup/backup_object.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::backup {
namespace namespace_restore_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Files = std::map<std::string, std::string>;  // relative path -> contents

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool is_under(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The files the restore owns, as they are on disk.
Files owned_files(const fs::path& data_dir) {
  Files out;
  auto add_regular = [&](const fs::path& dir, std::string_view suffix) {
    if (!fs::is_directory(data_dir / dir)) return;
    for (const auto& entry : fs::directory_iterator(data_dir / dir)) {
      const std::string name = entry.path().filename();
      if (entry.is_regular_file() && !entry.is_symlink() && name.ends_with(suffix)) {
        out[(dir / name).string()] = read_file(entry.path());
      }
    }
  };
  for (std::string_view dir : kObjectDirectories) add_regular(dir, ".cbor");
  add_regular(author::kChapterImportsDir, ".page");
  for (std::string_view name : {kAuthorVaultFile, author::kDraftsFileName}) {
    if (fs::exists(data_dir / name)) out[std::string(name)] = read_file(data_dir / name);
  }
  return out;
}

// Files beside the namespace that no restore may touch.
const Files kBystanders = {{"manifests/notes.txt", "notes"},
                           {"manifests/sub/deep.cbor", "deep"},
                           {"reader.vault", "reader"},
                           {"chapter-imports/upload.source", "source"},
                           {"publisher-imports/x.part", "part"}};

const Files kOldNamespace = {{"author.vault", "old vault"},
                             {"manifests/aa.cbor", "old chapter a"},
                             {"manifests/bb.cbor", "old chapter b"},
                             {"delegations/cc.cbor", "old delegation"},
                             {"author-drafts.json", "[\"old\"]"},
                             {"chapter-imports/p1.page", "old page"}};

const std::map<std::string, Bytes> kNewPublic = {{"manifests/bb.cbor", bytes_of("new chapter b")},
                                                 {"comic-manifests/dd.cbor", bytes_of("new comic")},
                                                 {"revocations/ee.cbor", bytes_of("new revocation")}};
const std::map<std::string, Bytes> kNewDrafts = {{"author-drafts.json", bytes_of("[\"new\"]")},
                                                 {"chapter-imports/p2.page", bytes_of("new page")}};
const std::string kNewVault = "new sealed vault";

Files new_namespace() {
  Files out{{"author.vault", kNewVault}};
  for (const auto* map : {&kNewPublic, &kNewDrafts}) {
    for (const auto& [path, bytes] : *map) out[path] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

Bytes32 digest_of(std::uint8_t byte) {
  Bytes32 d{};
  d.fill(byte);
  return d;
}

enum class Form { InMemory, Staged };

class NamespaceRestoreTest : public testing::FileTest, public ::testing::WithParamInterface<Form> {
 protected:
  fs::path data() const { return dir() / "data"; }

  void lay_out(const Files& files) {
    for (const auto& [path, contents] : files) {
      fs::create_directories((data() / path).parent_path());
      write_file(data() / path, contents);
    }
  }
  void reset() {
    fs::remove_all(data());
    lay_out(kOldNamespace);
    lay_out(kBystanders);
  }

  // The backup's files unpacked into a fresh restore directory, as the stream reader leaves them.
  fs::path unpack() {
    auto staging = create_restore_directory(data());
    EXPECT_TRUE(staging.has_value());
    for (const auto* map : {&kNewPublic, &kNewDrafts}) {
      for (const auto& [path, bytes] : *map) {
        fs::create_directories((*staging / path).parent_path());
        write_file(*staging / path, std::string(bytes.begin(), bytes.end()));
      }
    }
    return *staging;
  }

  RestoreResult restore(files::FileOps& ops, std::optional<fs::path> staging = std::nullopt) {
    const Bytes vault = bytes_of(kNewVault);
    if (GetParam() == Form::InMemory) {
      return run(restore_publisher_namespace(data(), vault, kNewPublic, kNewDrafts, digest_of(7), ops));
    }
    return run(commit_staged_namespace(data(), staging ? *staging : unpack(), vault, digest_of(7), ops));
  }

  std::vector<fs::path> restore_directories() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().starts_with(kRestoreDirectoryPrefix)) out.push_back(entry.path());
    }
    return out;
  }
  bool marked() const { return fs::exists(data() / kRestoreMarkerFile); }

  // A path of D outside the restore directories, other than the marker.
  bool is_live(const fs::path& path) const {
    if (!is_under(path, data()) || path.filename() == kRestoreMarkerFile) return false;
    return !path.lexically_relative(data()).begin()->string().starts_with(kRestoreDirectoryPrefix);
  }
  // A rename into or out of the live namespace, or a removal in it.
  bool changes_live_namespace(const testing::ScriptedFileOps::Call& c) const {
    if (c.op == "rename") return is_live(c.path) || is_live(c.to);
    return c.op == "remove" && is_live(c.path);
  }

  void expect_bystanders_untouched() {
    for (const auto& [path, contents] : kBystanders) EXPECT_EQ(read_file(data() / path), contents) << path;
  }
};

TEST_P(NamespaceRestoreTest, ReplacesTheWholeNamespaceAndNothingElse) {
  reset();
  auto result = restore(files::system_file_ops());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(owned_files(data()), new_namespace());
  expect_bystanders_untouched();
  EXPECT_FALSE(marked());
  EXPECT_TRUE(restore_directories().empty());
}

TEST_P(NamespaceRestoreTest, RestoresOntoADeviceWithoutANamespace) {
  fs::create_directories(data());
  auto result = restore(files::system_file_ops());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(owned_files(data()), new_namespace());
  EXPECT_TRUE(restore_directories().empty());
  // The directories it had to make hold unpublished pages and keys: the owner's alone.
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (!entry.is_directory()) continue;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_all) << entry.path();
  }
}

// One failing file-system call, at every step of a restore: the namespace ends wholly new or
// wholly old, never a mixture, and an old one comes with no marker and no restore directory.
TEST_P(NamespaceRestoreTest, AFailureAtAnyStepLeavesTheOldOrTheNewNamespace) {
  reset();
  testing::ScriptedFileOps recorder;
  ASSERT_TRUE(restore(recorder).has_value());
  const int steps = static_cast<int>(recorder.calls().size());
  ASSERT_GT(steps, 20);

  int failed_old = 0;
  for (int k = 1; k <= steps; ++k) {
    reset();
    const fs::path staging = GetParam() == Form::Staged ? unpack() : fs::path();
    testing::ScriptedFileOps ops;
    ops.fail_call(k, EIO);
    auto result = restore(ops, GetParam() == Form::Staged ? std::optional(staging) : std::nullopt);
    const Files now = owned_files(data());
    expect_bystanders_untouched();
    if (result) {
      EXPECT_EQ(now, new_namespace()) << "step " << k;
      EXPECT_FALSE(marked());
      continue;
    }
    EXPECT_FALSE(result.error().rollback_incomplete) << "step " << k;
    EXPECT_TRUE(result.error().text.find("os error 5") != std::string::npos) << result.error().text;
    if (now == new_namespace()) {
      // Only the marker's removal after a complete restore fails this late.
      EXPECT_TRUE(marked()) << "step " << k;
      continue;
    }
    ++failed_old;
    EXPECT_EQ(now, kOldNamespace) << "step " << k << ": " << result.error().text;
    EXPECT_FALSE(marked()) << "step " << k;
    if (GetParam() == Form::InMemory) {
      EXPECT_TRUE(restore_directories().empty()) << "step " << k;
    } else {
      // Before the marker the caller removes S; after a complete rollback the commit did.
      for (const fs::path& left : restore_directories()) EXPECT_EQ(left, staging) << "step " << k;
    }
  }
  EXPECT_GT(failed_old, steps / 2);
}

// A failure while the namespace is replaced, and then every step that would put the live
// namespace back failing too: the combined text, the marker, and every former file either
// in place or kept in the restore directory; a new restore of the same backup then completes.
TEST_P(NamespaceRestoreTest, AFailedRollbackKeepsWhatIsNeededToFinish) {
  reset();
  testing::ScriptedFileOps recorder;
  ASSERT_TRUE(restore(recorder).has_value());
  // The steps that change the live namespace: renames into it, or removals in it.
  std::vector<int> live_steps;
  const auto calls = recorder.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (changes_live_namespace(calls[i])) live_steps.push_back(static_cast<int>(i) + 1);
  }
  ASSERT_FALSE(live_steps.empty());

  int incomplete = 0;
  for (int k : live_steps) {
    reset();
    const fs::path staging = GetParam() == Form::Staged ? unpack() : fs::path();
    testing::ScriptedFileOps ops;
    fs::path kept;
    ops.set_fault([&, k](const testing::ScriptedFileOps::Call& c, int number) {
      if (number == k) return EIO;
      if (number < k) return 0;
      // Every later change of the live namespace fails; writes into restore directories pass.
      return changes_live_namespace(c) ? EACCES : 0;
    });
    auto result = restore(ops, GetParam() == Form::Staged ? std::optional(staging) : std::nullopt);
    ASSERT_FALSE(result.has_value()) << "step " << k;
    const Files now = owned_files(data());
    if (now == kOldNamespace && !result.error().rollback_incomplete) continue;  // nothing needed undoing
    EXPECT_TRUE(result.error().rollback_incomplete) << "step " << k << ": " << result.error().text;
    ++incomplete;
    EXPECT_TRUE(result.error().text.starts_with("namespace restore failed: ")) << result.error().text;
    EXPECT_NE(result.error().text.find("; rollback failed: "), std::string::npos);
    ASSERT_TRUE(marked());
    EXPECT_EQ(read_file(data() / kRestoreMarkerFile), std::string(32, '\x07'));
    const auto left = restore_directories();
    ASSERT_EQ(left.size(), 1u) << "step " << k;
    for (const auto& [path, contents] : kOldNamespace) {
      const bool in_place = now.contains(path) && now.at(path) == contents;
      const fs::path previous = left[0] / kPreviousDirectory / path;
      const bool kept_aside = fs::exists(previous) && read_file(previous) == contents;
      EXPECT_TRUE(in_place || kept_aside) << "step " << k << ": lost " << path;
    }
    expect_bystanders_untouched();

    // The same backup again, with nothing failing: it completes and the kept directory stays.
    auto again = restore(files::system_file_ops());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(owned_files(data()), new_namespace());
    EXPECT_FALSE(marked());
    EXPECT_EQ(restore_directories(), left);
  }
  EXPECT_GT(incomplete, static_cast<int>(live_steps.size()) / 2);
}

// The displaced files under ".previous" are the only other copy of the namespace until the
// moves into place are on disk: every live directory the commit changed is synced after its
// last move and while ".previous" is still there.
TEST_P(NamespaceRestoreTest, TheLiveDirectoriesAreSyncedBeforeTheDisplacedFilesGo) {
  if (GetParam() != Form::Staged) GTEST_SKIP() << "only the staged form moves files aside";
  int moves_left = 0;  // the commit's renames into and out of the live namespace
  {
    reset();
    testing::ScriptedFileOps recorder;
    ASSERT_TRUE(restore(recorder).has_value());
    for (const auto& c : recorder.calls()) moves_left += c.op == "rename" && changes_live_namespace(c) ? 1 : 0;
  }
  reset();
  const fs::path staging = unpack();
  testing::ScriptedFileOps ops;
  // For each directory synced after the last move: whether ".previous" still existed then.
  std::map<fs::path, bool> synced_after_moves;
  bool moves_done = false;
  ops.set_fault([&](const testing::ScriptedFileOps::Call& c, int) {
    if (c.op == "rename" && changes_live_namespace(c) && --moves_left == 0) moves_done = true;
    if (c.op == "sync" && moves_done && fs::is_directory(c.path)) {
      synced_after_moves.try_emplace(c.path, fs::exists(staging / kPreviousDirectory));
    }
    return 0;
  });
  auto result = restore(ops, staging);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  ASSERT_TRUE(moves_done);
  EXPECT_FALSE(fs::exists(staging));
  const std::vector<fs::path> touched{data(),
                                      data() / "manifests",
                                      data() / "comic-manifests",
                                      data() / "delegations",
                                      data() / "revocations",
                                      data() / "chapter-imports"};
  for (const fs::path& directory : touched) {
    ASSERT_TRUE(synced_after_moves.contains(directory)) << directory;
    EXPECT_TRUE(synced_after_moves.at(directory)) << directory;
  }
}

TEST_P(NamespaceRestoreTest, ATakenRestoreDirectoryNameIsSkipped) {
  reset();
  // Every name this process could pick next is taken by a leftover holding a stray file.
  auto first = create_restore_directory(data());
  ASSERT_TRUE(first.has_value());
  const std::string name = first->filename();
  const std::string prefix = name.substr(0, name.rfind('-') + 1);
  const std::uint64_t next = std::stoull(name.substr(prefix.size())) + 1;
  std::set<fs::path> leftovers{*first};
  for (std::uint64_t n = next; n < next + 50; ++n) {
    const fs::path leftover = data() / (prefix + std::to_string(n));
    fs::create_directories(leftover / "manifests");
    write_file(leftover / "manifests" / "zz.cbor", "stale");
    leftovers.insert(leftover);
  }
  auto result = restore(files::system_file_ops());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(owned_files(data()), new_namespace());
  std::set<fs::path> after;
  for (const auto& left : restore_directories()) after.insert(left);
  EXPECT_EQ(after, leftovers);
  EXPECT_EQ(read_file(data() / (prefix + std::to_string(next)) / "manifests" / "zz.cbor"), "stale");
}

INSTANTIATE_TEST_SUITE_P(BothForms, NamespaceRestoreTest, ::testing::Values(Form::InMemory, Form::Staged),
                         [](const auto& test) { return test.param == Form::InMemory ? "InMemory" : "Staged"; });

}  // namespace namespace_restore_test
}  // namespace ruded::backup
