/*
 * Writes backup streams from files on disk and reads them back, checking the bytes, the length and
 * the error for each kind of failure. A test lays files out, which also fills the list of entries
 * that both writing and reading follow in order. It then writes the stream and reads it in three
 * steps: open with the manifest, extract the files, finish. Changing the disk between listing and
 * writing, or the list between writing and reading, makes the two disagree in a chosen way. The
 * manifest is opaque text here, so the list takes its place as the source of sizes and digests.
 */
#include "native/backup/backup_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/vault/vault_stream.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::backup {
namespace backup_stream_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class BackupStreamTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "data"; }
  fs::path output() const { return dir_.path() / "out.zarvovault"; }

  // Lays the files out and lists them with their sizes and digests.
  void lay_out(std::vector<std::pair<std::string, std::string>> files) {
    // Replaces the list but does not delete files of an earlier call. Sizes and digests are taken
    // from the given contents, so a later change on disk is a change against the list.
    files_ = std::move(files);
    entries_.clear();
    for (const auto& [path, contents] : files_) {
      fs::create_directories((root() / path).parent_path());
      write_file(root() / path, contents);
      entries_.push_back({path, contents.size(), crypto::sha256(bytes_of(contents))});
    }
  }
  // Returns the length in decimal digits or the error text. `ops` lets a test put failing file
  // calls under the writer.
  std::string write(files::FileOps& ops = files::system_file_ops()) {
    auto length = write_publisher_backup_stream(root(), output(), manifest_, kKey, entries_, ops);
    return length ? std::to_string(*length) : length.error();
  }
  // Reads the stream back into restore/; "ok" or the first failure.
  std::string read_back(std::string_view passphrase = kKey) {
    // The last argument is the longest manifest the reader will accept, here 1'048'576 bytes.
    auto opened = open_backup_stream(output(), passphrase, 1 << 20);
    if (!opened) return opened.error();
    if (opened->manifest != manifest_) return "manifest differs";
    fs::create_directories(dir_.path() / "restore");
    // Extraction moves the reader forward through the stream in the order of entries_, so it has
    // to come after the manifest and before the finish, which reports bytes left over.
    if (auto extracted = extract_backup_stream_files(opened->reader, dir_.path() / "restore", entries_); !extracted) {
      return extracted.error();
    }
    auto finished = finish_backup_stream(std::move(*opened));
    return finished ? "ok" : finished.error();
  }
  std::uint64_t plaintext_size() const {
    // The 4 bytes are the manifest's length, which precedes it in the plaintext.
    std::uint64_t p = 4 + manifest_.size();
    for (const auto& e : entries_) p += e.size;
    return p;
  }

  testing::TempDir dir_;
  Bytes manifest_ = bytes_of("a manifest of the test's own");
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<StreamFile> entries_;
};

TEST_F(BackupStreamTest, RoundTripsEveryFileAtTheFormulaLength) {
  // The sizes make the plaintext 3'345'786 bytes: 4 + 28 for the manifest, then 7 + 3'145'745 + 2
  // + 200'000. That is four chunks, so the stream has 3'345'786 + 49 + 80 + 20 = 3'345'935 bytes,
  // and the second file crosses chunk borders.
  lay_out({{"manifests/aa.cbor", "chapter"},
           {"delegations/bb.cbor", std::string(3 * 1'048'576 + 17, 'd')},
           {"author-drafts.json", "[]"},
           {"chapter-imports/cc.page", std::string(200'000, 'p')}});
  const std::string length = write();
  // Stops here on an error text, which std::stoull below could not convert.
  ASSERT_EQ(length, std::to_string(*vault::vault_stream_length(plaintext_size())));
  EXPECT_EQ(fs::file_size(output()), std::stoull(length));
  ASSERT_EQ(read_back(), "ok");
  for (const auto& [path, contents] : files_) EXPECT_EQ(read_file(dir_.path() / "restore" / path), contents) << path;
}

TEST_F(BackupStreamTest, AnEmptyNamespaceCarriesOnlyTheManifest) {
  fs::create_directories(root());
  // The plaintext is 4 + 28 = 32 bytes in a single chunk, which makes a stream of 32 + 49 + 20 +
  // 20 = 121 bytes.
  ASSERT_EQ(write(), std::to_string(*vault::vault_stream_length(4 + manifest_.size())));
  EXPECT_EQ(read_back(), "ok");
}

TEST_F(BackupStreamTest, AFileChangedAfterItWasListedFailsTheExportAndLeavesNoOutput) {
  const std::vector<std::pair<std::string, std::string>> files = {{"manifests/aa.cbor", "abcdef"},
                                                                   {"manifests/bb.cbor", "ghijkl"}};
  struct Change {
    const char* what;
    std::string contents;  // written over manifests/bb.cbor after listing; empty: removed
    std::string expected;
  };
  // The first two changes alter the length. The third keeps all six bytes' worth of length, so
  // only the digest can reveal it.
  for (const Change& change : {Change{"appended", "ghijklm", std::string(kFileChangedDuringExport)},
                               Change{"truncated", "ghijk", std::string(kFileChangedDuringExport)},
                               Change{"rewritten", "GHIJKL", std::string(kFileChangedDuringExport)},
                               Change{"removed", "", "No such file or directory (os error 2)"}}) {
    // Puts both files back as listed, undoing the change of the previous round.
    lay_out(files);
    if (change.contents.empty()) {
      fs::remove(root() / "manifests/bb.cbor");
    } else {
      write_file(root() / "manifests/bb.cbor", change.contents);
    }
    EXPECT_EQ(write(), change.expected) << change.what;
    // The first file is intact, so the failure comes with the second one and the output begun by
    // then must be gone. A leftover would also make the next round fail on an existing file.
    EXPECT_FALSE(fs::exists(output())) << change.what;
  }
}

// The output must be new. The cleanup after a failure must not touch a file that this export did
// not create.
TEST_F(BackupStreamTest, AnExistingOutputIsNeverOverwritten) {
  lay_out({{"manifests/aa.cbor", "abc"}});
  write_file(output(), "an older export");
  EXPECT_EQ(write(), "File exists (os error 17)");
  EXPECT_EQ(read_file(output()), "an older export");
}

TEST_F(BackupStreamTest, AFailingCallAtAnyStepRemovesTheOutput) {
  lay_out({{"manifests/aa.cbor", std::string(300'000, 'a')}, {"author-drafts.json", "[]"}});
  // A first run without failures records the file calls, and their number sets how many runs
  // follow, each with another call failing.
  testing::ScriptedFileOps recorder;
  // find_first_not_of gives 0 when the text starts with a letter, as the error texts do, and npos
  // when it is all digits.
  ASSERT_NE(write(recorder).find_first_not_of("0123456789"), 0u);
  const int steps = static_cast<int>(recorder.calls().size());
  fs::remove(output());
  for (int k = 1; k <= steps; ++k) {
    // Steps count from 1 and the record from 0. Removals are skipped, since a file whose removal
    // fails cannot be expected to be gone.
    if (recorder.calls()[static_cast<std::size_t>(k - 1)].op == "remove") continue;
    testing::ScriptedFileOps ops;
    ops.fail_call(k, EIO);
    const std::string result = write(ops);
    EXPECT_EQ(result, "Input/output error (os error 5)") << "step " << k;
    EXPECT_FALSE(fs::exists(output())) << "step " << k;
  }
}

TEST_F(BackupStreamTest, ReadingRefusesWrongKeysAndDamagedContents) {
  lay_out({{"manifests/aa.cbor", "abcdef"}, {"author-drafts.json", "[]"}});
  ASSERT_NE(write(), "");
  EXPECT_EQ(read_back("wrong but long enough"), "streaming vault authentication failed");
  EXPECT_EQ(read_back("too short"), kBackupPassphraseInvalid);
  // Both failures happen on opening, before read_back creates the directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "restore"));

  // A listed digest that the carried bytes do not match.
  entries_[1].hash[0] ^= 1;
  EXPECT_EQ(read_back(), kBackupCorruptFile);
  fs::remove_all(dir_.path() / "restore");
  entries_[1].hash[0] ^= 1;
  // An entry longer than what the stream carries, and one shorter (bytes left over).
  entries_[1].size += 1;
  EXPECT_EQ(read_back(), kBackupTruncated);
  fs::remove_all(dir_.path() / "restore");
  // The size goes from 3 to 1. The digest is still that of "[]", so the single byte read does not
  // match it.
  entries_[1].size -= 2;
  EXPECT_EQ(read_back(), kBackupCorruptFile);
  fs::remove_all(dir_.path() / "restore");
  // With the digest of "[" the shortened entry is valid, and the unread "]" is what the finish
  // reports.
  entries_[1].hash = crypto::sha256(bytes_of("["));
  EXPECT_EQ(read_back(), kBackupTrailingData);
  fs::remove_all(dir_.path() / "restore");
  // Size and digest are right for the carried bytes, which leaves the path as the only reason to
  // refuse.
  entries_[1] = {"../escape.json", 2, crypto::sha256(bytes_of("[]"))};
  EXPECT_EQ(read_back(), kBackupInvalidPath);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.json"));
}

// A file is checked back from disk while the next one is written: whatever then goes wrong
// with the later file, the earlier file's failure is the one reported.
TEST_F(BackupStreamTest, AnEarlierFilesFailureOutranksALaterOnes) {
  lay_out({{"manifests/aa.cbor", "abcdef"}, {"manifests/bb.cbor", "ghijkl"}, {"author-drafts.json", "[]"}});
  ASSERT_NE(write(), "");
  const std::vector<StreamFile> written = entries_;
  struct Case {
    const char* later;
    void (*spoil)(StreamFile&);
  };
  const Case cases[] = {
      {"invalid path", [](StreamFile& f) { f.path = "../escape.json"; }},
      {"truncated", [](StreamFile& f) { f.size += 100; }},
      {"corrupt", [](StreamFile& f) { f.hash[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    entries_ = written;
    // The first file is corrupt in every round, so its error must win over whatever the second
    // entry provokes.
    entries_[0].hash[0] ^= 1;
    c.spoil(entries_[1]);
    EXPECT_EQ(read_back(), kBackupCorruptFile) << c.later;
    fs::remove_all(dir_.path() / "restore");
  }
  entries_ = written;
  // The list as written reads back without error, so the stream itself was intact throughout.
  EXPECT_EQ(read_back(), "ok");
}

TEST_F(BackupStreamTest, ManifestLengthsAreBounded) {
  fs::create_directories(root());
  manifest_ = Bytes(1000, 0x42);
  ASSERT_NE(write(), "");
  // The manifest has 1000 bytes, one more than the reader is told to accept.
  auto opened = open_backup_stream(output(), kKey, 999);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kBackupManifestInvalid);
  // The writer does write an empty manifest, but the reader refuses it with the same error as one
  // that is too long.
  manifest_.clear();
  fs::remove(output());
  ASSERT_NE(write(), "");
  opened = open_backup_stream(output(), kKey, 999);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kBackupManifestInvalid);
}

}  // namespace backup_stream_test
}  // namespace ruded::backup
