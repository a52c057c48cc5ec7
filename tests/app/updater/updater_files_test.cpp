// "updater.json" and the updates directory on the real file system, with chosen calls made
// to fail.
#include "app/updater/updater_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/fifo.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app::updater {
namespace {

using updater::UpdateArtifact;
using updater::UpdatePreferences;
namespace fs = std::filesystem;

// Exercises the updater's files in a temporary directory: the preferences, the updates directory,
// the staged package, the install copies and the install record. Preferences and package checks go
// through ops_, which records each call and can make a chosen one fail; the scan and the sweep
// work without it. read_file() and write_file() also bypass ops_, so preparing a file neither adds
// to the record nor meets a fault. Call numbers count from the last clear(), starting at 1, so a
// test clears the record before it picks a call to fail.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Opening truncates, so a second write to the same path replaces the content; the directory must
// exist already.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

class UpdaterFilesTest : public ::testing::Test {
 protected:
  Outcome<UpdatePreferences> load(const fs::path& dir) {
    return testing::run_sync(runtime_, load_update_preferences(ops_, dir));
  }
  Outcome<void> save(const fs::path& dir, UpdatePreferences prefs) {
    return testing::run_sync(runtime_, save_update_preferences(ops_, dir, std::move(prefs)));
  }
  Outcome<void> scan(std::optional<std::string> keep) {
    return testing::run_sync(runtime_, scan_updates_dir(updates_, std::move(keep)));
  }
  // Folds success and error into one string, so that a test can compare either in one line.
  std::string verify(const fs::path& path, const UpdateArtifact& artifact) {
    const auto r = testing::run_sync(runtime_, verify_staged_installer(ops_, path, artifact));
    return r ? "verified" : r.error();
  }

  async::Runtime runtime_;
  testing::ScriptedFileOps ops_;
  testing::TempDir temp_;
  // Two missing levels, so the first save has to create both. The paths are built from temp_,
  // which must therefore be declared before them.
  fs::path data_ = temp_.path() / "missing" / "data";
  fs::path updates_ = updates_dir(temp_.path());
};

TEST_F(UpdaterFilesTest, PreferencesRoundTripThroughATemporaryFile) {
  // A missing file counts as default preferences, and loading must not create the directory.
  EXPECT_EQ(load(data_).value(), UpdatePreferences{});
  EXPECT_FALSE(fs::exists(data_));
  const UpdatePreferences prefs{1700, "1.4.0", "1.5.0", std::string(64, 'b'),
                                updater::CachedSignedManifest{"bQ==", "cw=="}};
  ASSERT_TRUE(save(data_, prefs));
  EXPECT_EQ(read_file(data_ / "updater.json"), updater::serialize_update_preferences(prefs));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1) << "no temporary file left";
  struct stat info {};
  ASSERT_EQ(::stat(data_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(load(data_).value(), prefs);
  // The first open is the load that found no file. The next eight calls are the save, and the last
  // four the load after it, whose second read finds the end of the file.
  EXPECT_EQ(
      (std::vector<std::string>{"open", "open", "write", "sync", "close", "rename", "open", "sync", "close", "open",
                                "read", "read", "close"}),
      ops_.ops());
}

TEST_F(UpdaterFilesTest, UnreadableOrInvalidContent) {
  fs::create_directories(data_);
  // Refused are an empty file, an unknown key, a byte order mark, and an array in place of the
  // object even though it has one element per field.
  for (const std::string_view text : {"", "{\"extra\":1}", "\xEF\xBB\xBF{}", "[null,null,null,null,null]"}) {
    write_file(data_ / "updater.json", text);
    EXPECT_EQ(load(data_).error(), "The local updater state is invalid.") << text;
  }
  write_file(data_ / "updater.json", "{}");
  // A temporary file left half written does not affect loading; only "updater.json" is read.
  write_file(data_ / ".updater.json.tmp", "half");
  EXPECT_EQ(load(data_).value(), UpdatePreferences{});
  ops_.clear();
  // Fails the open of the load. Unlike a missing file, one that may not be read is an error and
  // must not pass for defaults.
  ops_.fail_call(1, EACCES);
  EXPECT_EQ(load(data_).error(), "Permission denied (os error 13)");
}

TEST_F(UpdaterFilesTest, AFailedSaveKeepsThePreviousFile) {
  UpdatePreferences first;
  first.skipped_version = "1.0.0";
  ASSERT_TRUE(save(data_, first));
  UpdatePreferences second;
  second.skipped_version = "2.0.0";
  for (int call : {1, 2, 3, 5}) {  // open, write, sync, rename
    ops_.clear();
    ops_.fail_call(call, EIO);
    EXPECT_EQ(save(data_, second).error(), "Input/output error (os error 5)") << call;
    // Lifts the fault so that the load which checks the result can run.
    ops_.set_fault({});
    EXPECT_EQ(load(data_).value(), first) << call;
  }
  ASSERT_TRUE(save(data_, second));
  EXPECT_EQ(load(data_).value(), second);
}

// A save that reported success survives a crash: the rename is followed by a sync of the
// directory, without which the old file can come back after a power loss. A failure at any
// step leaves no temporary file beside "updater.json"; a failed sync of the directory is
// reported, with the new file already in place.
TEST_F(UpdaterFilesTest, ASaveIsDurableAndLeavesNoTemporaryFile) {
  const auto entries = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename());
    return names;
  };
  UpdatePreferences first;
  first.skipped_version = "1.0.0";
  ASSERT_TRUE(save(data_, first));
  UpdatePreferences second;
  second.skipped_version = "2.0.0";
  ops_.clear();
  ASSERT_TRUE(save(data_, second));
  const auto calls = ops_.calls();
  // The file is synced and closed before the rename, so the final name does not come to point at
  // content that is not yet on disk.
  ASSERT_EQ(ops_.ops(), (std::vector<std::string>{"open", "write", "sync", "close", "rename", "open", "sync", "close"}));
  // The record is indexed from 0 while fail_call() counts from 1: the rename is calls[4] here and
  // call 5 in the table below.
  EXPECT_EQ(calls[4].to, data_ / "updater.json");
  EXPECT_EQ(calls[5].path, data_);
  EXPECT_EQ(calls[6].path, data_);
  const struct {
    int call;
    std::optional<std::string> error;  // none: the save succeeds
    const UpdatePreferences& stored;
  } cases[] = {
      {1, "Input/output error (os error 5)", second},  // open
      {2, "Input/output error (os error 5)", second},  // write
      {3, "Input/output error (os error 5)", second},  // sync
      {4, "Input/output error (os error 5)", second},  // close
      {5, "Input/output error (os error 5)", second},  // rename
      {6, "Input/output error (os error 5)", first},   // the directory's open, after the rename
      {7, "Input/output error (os error 5)", first},   // the directory's sync
  };
  for (const auto& c : cases) {
    // Each round starts again from the second preferences and then tries to save the first. Up to
    // the rename a failure must leave the second in place; after it the first are already visible.
    ASSERT_TRUE(save(data_, second));
    ops_.clear();
    ops_.fail_call(c.call, EIO);
    const auto saved = save(data_, first);
    ops_.set_fault({});
    EXPECT_EQ(saved ? std::nullopt : std::optional(saved.error()), c.error) << c.call;
    EXPECT_EQ(load(data_).value(), c.stored) << c.call;
    EXPECT_EQ(entries(), (std::vector<std::string>{"updater.json"})) << c.call;
  }
}

TEST_F(UpdaterFilesTest, ScanKeepsOneFileAndEveryDirectory) {
  // A missing updates directory is nothing to clean, not an error.
  EXPECT_TRUE(scan(std::nullopt));  // no directory yet
  fs::create_directories(updates_ / "sub");
  write_file(updates_ / "sub" / "inner", "x");
  for (const char* name :
       {"ruded-author-1.4.0-amd64.deb", "ruded-author-1.3.0-amd64.deb", "ruded-author-1.4.0-amd64.part"}) {
    write_file(updates_ / name, "x");
  }
  // A link to a directory is not treated as a directory: the link goes, but its target and the
  // file in it stay. The FIFO is removed too.
  fs::create_directory_symlink(updates_ / "sub", updates_ / "link-to-dir");
  testing::make_fifo(updates_ / "fifo");
  ASSERT_TRUE(scan("ruded-author-1.4.0-amd64.deb"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(updates_)) left.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"ruded-author-1.4.0-amd64.deb", "sub"}));
  EXPECT_TRUE(fs::exists(updates_ / "sub" / "inner"));
  // With no name to keep, the package goes as well; real directories still stay.
  ASSERT_TRUE(scan(std::nullopt));
  EXPECT_FALSE(fs::exists(updates_ / "ruded-author-1.4.0-amd64.deb"));
  EXPECT_TRUE(fs::exists(updates_ / "sub"));
}

TEST_F(UpdaterFilesTest, StagedInstallerIsCheckedBySizeThenDigest) {
  fs::create_directories(updates_);
  const fs::path path = updates_ / "ruded-author-1.4.0-amd64.deb";
  const std::string bytes(200'000, 'p');
  write_file(path, bytes);
  const UpdateArtifact artifact{"https://h/p.deb", encoding::hex_encode(crypto::sha256(as_bytes(bytes))), bytes.size(),
                                "deb"};
  ops_.clear();
  EXPECT_EQ(verify(path, artifact), "verified");
  // 200,000 bytes are three reads of 65,536, which make 196,608, then one of 3,392 and a last one
  // that returns nothing.
  EXPECT_EQ(std::ranges::count(ops_.ops(), "read"), 5);  // 64 KiB reads: 3 full, 1 short, the end
  std::string changed = bytes;
  // The length stays the same, so only the digest can reveal this change.
  changed[100'000] = 'q';
  write_file(path, changed);
  EXPECT_EQ(verify(path, artifact), "The staged update changed after download.");
  write_file(path, bytes + "x");
  ops_.clear();
  EXPECT_EQ(verify(path, artifact), "The staged update changed after download.");
  EXPECT_EQ(ops_.ops(), (std::vector<std::string>{"size"}));  // refused without reading
  fs::remove(path);
  // A missing package has its own message, which asks for a new download.
  EXPECT_EQ(verify(path, artifact), "Download the update again before installing it.");
  write_file(path, bytes);
  // Chooses the failing call by its kind and not by its number; 0 lets the others through.
  ops_.set_fault([](const auto& call, int) { return call.op == "read" ? EIO : 0; });
  EXPECT_EQ(verify(path, artifact), "Input/output error (os error 5)");
}

TEST_F(UpdaterFilesTest, AFifoAtThePackageNameNeverBlocks) {
  fs::create_directories(updates_);
  const fs::path path = updates_ / "p.deb";
  testing::make_fifo(path);
  // With a size of 0 in the artifact the FIFO passes the size comparison, so the check goes on to
  // the step where it could block.
  const UpdateArtifact artifact{"https://h/p.deb", std::string(64, 'a'), 0, "deb"};  // FIFOs report size 0
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here. The time
  // limit turns such a hang into a failed test.
  const auto result = testing::within(std::chrono::seconds(5), path,
                                      [&] { return verify_staged_installer_blocking(ops_, path, artifact); });
  ASSERT_TRUE(result) << "the check waited on the FIFO";
  EXPECT_EQ(result->error(), "Invalid argument (os error 22)");
}

// The install copy's lock lasts as long as a descriptor of it (the launcher's, after the
// program has gone); the sweep keeps a locked copy and removes a free one.
TEST_F(UpdaterFilesTest, AnInstallCopyIsLockedWhileADescriptorOfItLives) {
  const auto sweep = [&] { return testing::run_sync(runtime_, sweep_install_copies(data_)); };
  EXPECT_TRUE(sweep());  // no data directory yet
  fs::create_directories(data_);
  fs::path directory;
  {
    auto copy = make_install_copy(data_);
    ASSERT_TRUE(copy) << copy.error();
    directory = copy->directory();
    EXPECT_EQ(directory.parent_path(), data_);
    EXPECT_TRUE(directory.filename().string().starts_with("update-install-"));
    // Only the owner may enter the copy's directory.
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
    write_file(directory / "p.deb", "x");
    EXPECT_TRUE(install_copy_in_use(directory));
    ASSERT_TRUE(sweep());
    EXPECT_TRUE(fs::exists(directory / "p.deb"));
  }
  EXPECT_FALSE(install_copy_in_use(directory));
  // Has the name of a copy but is a link, and its target does not exist. The check below uses
  // is_symlink() because exists() would follow the link and report false.
  fs::create_directory_symlink(data_ / "elsewhere", data_ / "update-install-link");
  ASSERT_TRUE(sweep());
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fs::is_symlink(data_ / "update-install-link")) << "only directories are copies";
}

TEST(InstallRecordTest, BothFormsReadBack) {
  // A started install names its copy and has no status; the failed one below has a status and the
  // output, and no copy line.
  const InstallRecord started{"ruded-author-1.4.0-amd64.deb", "update-install-Ab12Cd", std::nullopt, ""};
  EXPECT_EQ(install_record_text(started), "package ruded-author-1.4.0-amd64.deb\ncopy update-install-Ab12Cd\n");
  EXPECT_EQ(parse_install_record(install_record_text(started)), started);
  // The output may span several lines and comes last. Writing adds a final newline that reading
  // takes off again, so the record compares equal.
  const InstallRecord failed{"ruded-author-1.4.0-amd64.deb", "", 100, "E: one\nE: two"};
  EXPECT_EQ(install_record_text(failed), "package ruded-author-1.4.0-amd64.deb\nstatus 100\nE: one\nE: two\n");
  EXPECT_EQ(parse_install_record(install_record_text(failed)), failed);
  // Refused are a record without a package line, an empty package name, a name with a slash, a
  // copy without the "update-install-" prefix, and a status with trailing characters.
  for (const std::string_view text : {"copy update-install-x\n", "package \n", "package a/b\n",
                                      "package p\ncopy elsewhere\n", "package p\nstatus 1x\n"}) {
    EXPECT_EQ(parse_install_record(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace ruded::app::updater
