// The export's collection and the stream reader together: a namespace laid out on disk is
// collected, written as a backup stream and read back into a restore directory of another
// data directory, byte for byte; damaged or foreign backups are refused with nothing left.
#include "native/backup/backup_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup_objects.hpp"
#include "draft_files.hpp"
#include "native/author/author_vault.hpp"
#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/backup/draft_checks.hpp"
#include "native/backup/namespace_collection.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault_stream.hpp"
#include "support/sandbox.hpp"

namespace ruded::backup {
namespace {

namespace fs = std::filesystem;
using testing::NamespaceFile;
using testing::TestPublisher;

// Seals the author vault and is also the default passphrase for writing and reading the stream, so
// a case can hand read() a different one.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Drops the value and keeps only "ok" or the error text, so results of different types can be
// compared alike.
std::string outcome(const auto& result) { return result ? "ok" : result.error(); }

// Finds the directories a restore has made directly under `data_dir`. The refusal tests expect
// none, and a successful read leaves one.
std::vector<fs::path> restore_dirs(const fs::path& data_dir) {
  std::vector<fs::path> found;
  // directory_iterator throws on a missing directory, and a read that fails early may not have
  // created the target.
  if (!fs::exists(data_dir)) return found;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    if (entry.path().filename().string().starts_with(kRestoreDirectoryPrefix)) found.push_back(entry.path());
  }
  return found;
}

class BackupReaderTest : public ::testing::Test {
 protected:
  // Seals one author vault per test, which collect() then puts into each manifest. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    auto vault = author::create_author_vault(publisher_.root().secret, payment::free_rail());
    ASSERT_TRUE(vault);
    auto sealed = vault::seal_vault(*vault, kKey);
    ASSERT_TRUE(sealed);
    vault_copy_ = std::move(*sealed);
  }

  // Source, target and backup lie side by side in the temporary directory, so a path that climbs
  // out of source() with ".." still lands inside dir_.
  fs::path source() const { return dir_.path() / "source"; }
  fs::path target() const { return dir_.path() / "target"; }
  fs::path backup() const { return dir_.path() / "backup.zarvovault"; }

  // Creates the parent directories first and joins `path` as it stands, so a case can also place a
  // file through "..".
  void put(const fs::path& root, std::string_view path, ByteView bytes) const {
    fs::create_directories((root / path).parent_path());
    testing::write_file(root / path, as_text(bytes));
  }
  void put(const NamespaceFile& file) const { put(source(), file.path, file.bytes); }

  // The manifest for what is in source(), as the export collects it.
  records::PublisherNamespaceBackupStream collect(std::span<const author::AuthorDraft> drafts = {}) {
    records::PublisherNamespaceBackupStream manifest;
    manifest.author_vault = vault_copy_;
    auto objects = collect_namespace_objects(source(), publisher_.publisher_id(), publisher_.root_public_key());
    // ASSERT cannot be used in a function that returns a value, so a failed collection is recorded
    // here and the manifest goes on without these files.
    EXPECT_TRUE(objects) << objects.error();
    if (objects) manifest.public_files = objects->public_files;
    auto draft_files = collect_draft_files(source(), drafts);
    EXPECT_TRUE(draft_files) << draft_files.error();
    if (draft_files) manifest.draft_files = *draft_files;
    return manifest;
  }

  // Writes the backup of `manifest` with the files of source(); its length.
  std::uint64_t write(const records::PublisherNamespaceBackupStream& manifest) {
    auto bytes = records::to_canonical_cbor(manifest);
    EXPECT_TRUE(bytes);
    // The stream carries the public files and then the draft files, each group in the order of its
    // map. The reader is handed no list apart from the manifest inside the backup, so this order
    // has to follow from the manifest.
    std::vector<StreamFile> order;
    for (const auto* map : {&manifest.public_files, &manifest.draft_files}) {
      for (const auto& [path, digest] : *map) order.push_back({path, digest.size, digest.hash});
    }
    // The writer refuses an output that already exists, and some tests write more than once.
    fs::remove(backup());
    auto length = write_publisher_backup_stream(source(), backup(), *bytes, kKey, order);
    EXPECT_TRUE(length) << length.error();
    return length.value_or(0);
  }

  std::string read(std::string_view key = kKey) {
    // Passes the real size of the file on disk, which is what exposes a cut or lengthened backup
    // when it is held against the size the manifest implies.
    auto read = read_publisher_backup_stream(backup(), target(), key, fs::file_size(backup()));
    // Set only on success, so after a refusal restored_ still holds the result of an earlier read.
    if (read) restored_ = *read;
    return outcome(read);
  }

  // Lays out seven objects of publisher_ that are valid together; the round-trip test counts on
  // that number.
  void lay_out_namespace() {
    const testing::TestKey delegate = testing::test_key(0x22);
    put(testing::publisher_manifest_file(publisher_));
    put(testing::comic_file(publisher_, 1));
    put(testing::chapter_file(publisher_, 1));
    put(testing::chapter_file(publisher_, 2, &delegate));  // sorts before the delegation that allows it
    put(testing::delegation_file(publisher_, delegate.public_key, {records::Capability::SignChapter}));
    // A second delegation, for another key, that exists only to be revoked below. The delegation
    // behind chapter 2 stays in force, so that chapter can still be collected.
    const auto granted = testing::delegation_file(publisher_, testing::test_key(0x23).public_key,
                                                  {records::Capability::SignOffer}, 2);
    put(granted);
    put(testing::namespace_file(manifests::kRevocationDir,
                                publisher_.revocation(crypto::sha256(granted.bytes), 1'600'000'000)));
  }

  testing::TempDir dir_;
  TestPublisher publisher_;
  Bytes vault_copy_;
  StreamedBackup restored_;
};

TEST_F(BackupReaderTest, ACollectedNamespaceComesBackByteForByte) {
  lay_out_namespace();
  // What is not this publisher's namespace is left out without a word.
  TestPublisher other(0x44);
  // A well-formed object with a good signature, left out only because its publisher is not the one
  // collected for.
  put(testing::chapter_file(other, 9));
  // From here on each entry misses one property of an object file: the name, the extension, the
  // depth, being a regular file, and not being a link.
  put(source(), "manifests/notes.txt", Bytes{'x'});
  put(source(), "manifests/" + std::string(64, 'a') + ".json", Bytes{'x'});
  put(source(), "manifests/sub/" + std::string(64, 'b') + ".cbor", Bytes{'x'});
  // A directory whose name has the exact form of an object file name.
  fs::create_directories(source() / "manifests" / (std::string(64, 'c') + ".cbor"));
  // The link needs the delegations directory to exist, and lay_out_namespace has created it by
  // putting delegations there.
  fs::create_symlink(source() / "manifests" / "notes.txt", source() / "delegations" / (std::string(64, 'd') + ".cbor"));
  // Both drafts name this one page, so the collection must list it once: the page and
  // author-drafts.json make the two draft files expected below.
  const auto page = testing::staged_page("the converted page");
  const std::vector<author::AuthorDraft> drafts{testing::draft("d1", {page.token}),
                                                      testing::draft("d2", {page.token}, "paid", "100")};
  put(source(), "author-drafts.json", testing::drafts_json(drafts));
  put(source(), staged_page_entry(page.token), page.bytes);

  const auto manifest = collect(drafts);
  EXPECT_EQ(manifest.public_files.size(), 7u);
  EXPECT_EQ(manifest.draft_files.size(), 2u);
  for (const auto& [path, digest] : manifest.public_files) EXPECT_FALSE(path.contains("notes")) << path;
  const std::uint64_t length = write(manifest);
  // Stops here if the reported length differs from the file on disk, since that size is what
  // read() passes on.
  ASSERT_EQ(length, fs::file_size(backup()));

  ASSERT_EQ(read(), "ok");
  // Compares the whole manifest, the sealed vault copy included, and not just the list of files.
  EXPECT_EQ(restored_.manifest, manifest);
  EXPECT_EQ(restored_.restore_dir.parent_path(), target());
  for (const auto* map : {&manifest.public_files, &manifest.draft_files}) {
    for (const auto& [path, digest] : *map) {
      EXPECT_EQ(testing::read_file(restored_.restore_dir / path), testing::read_file(source() / path)) << path;
    }
  }
}

// Each case leaves a spoiled backup at backup() and names the one error it must give. The
// undamaged bytes are kept in `good` and put back after every case, so no case builds on another's
// damage.
TEST_F(BackupReaderTest, DamagedOrForeignBackupsAreRefusedWithNothingLeft) {
  lay_out_namespace();
  const auto manifest = collect();
  write(manifest);
  const std::string good = testing::read_file(backup());

  struct Case {
    std::string name;
    // Run just before the read. It must leave a file at backup(), and it may also add files to
    // source() so that the export itself succeeds.
    std::function<void()> damage;
    std::string text;
  };
  const TestPublisher other(0x44);
  const std::vector<Case> cases = {
      {"a flipped byte in a file",
       [&] {
         std::string bytes = good;
         // Flipping a bit keeps the length, so the size check has nothing to object to and the
         // authentication has to catch it.
         bytes[bytes.size() - 100] ^= 0x01;
         testing::write_file(backup(), bytes);
       },
       "streaming vault authentication failed"},
      {"a truncated backup", [&] { testing::write_file(backup(), good.substr(0, good.size() - 1)); },
       std::string(kBackupSizeInvalid)},
      {"a trailing byte", [&] { testing::write_file(backup(), good + "x"); }, std::string(kBackupSizeInvalid)},
      {"another publisher's object",
       [&] {
         // The foreign object is listed with its true size and digest, so only the publisher's id
         // can give it away.
         const auto foreign = testing::chapter_file(other, 9);
         put(foreign);
         auto m = manifest;
         m.public_files[foreign.path] = {foreign.bytes.size(), crypto::sha256(foreign.bytes)};
         write(m);
         // Puts source() back to this publisher's objects once the backup has been written.
         fs::remove(source() / foreign.path);
       },
       std::string(kInvalidPublisherObject)},
      {"a public path outside the namespace",
       [&] {
         auto m = manifest;
         const auto& [path, digest] = *m.public_files.begin();
         m.public_files["../" + path] = digest;
         // The writer opens source()/"../manifests/...", which is a path directly under dir_.
         // Without a copy there the export would fail and the reader would never see the entry.
         fs::create_directories((dir_.path() / path).parent_path());
         fs::copy_file(source() / path, dir_.path() / path, fs::copy_options::overwrite_existing);
         write(m);
       },
       std::string(kBackupInvalidFile)},
      {"a draft path outside the namespace",
       [&] {
         auto m = manifest;
         const auto page = testing::staged_page("elsewhere");
         // The path resolves to <token>.page directly in source(), so the page exists and the
         // export can read it. The reader has to refuse the path as written in the manifest.
         put(source(), "chapter-imports/../" + page.token + ".page", page.bytes);
         m.draft_files["chapter-imports/../" + page.token + ".page"] = {page.bytes.size(), crypto::sha256(page.bytes)};
         write(m);
       },
       std::string(kBackupInvalidDraftFile)},
      {"another object directory",
       [&] {
         auto m = manifest;
         const auto& [path, digest] = *m.public_files.begin();
         // Only the case of the first letter differs, which shows that the directory name is
         // compared exactly.
         const std::string renamed = "Manifests" + path.substr(path.find('/'));
         put(source(), renamed, as_bytes(testing::read_file(source() / path)));
         m.public_files[renamed] = digest;
         write(m);
       },
       std::string(kBackupInvalidFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // The expectation after this one needs the read to have run: a refused backup must not leave a
    // restore directory behind, even if some files had already been extracted.
    EXPECT_EQ(read(), c.text);
    EXPECT_TRUE(restore_dirs(target()).empty());
    testing::write_file(backup(), good);
  }
  // A wrong passphrase of sufficient length gets as far as the authentication, while a short one
  // has an error of its own.
  EXPECT_EQ(read("0011223344556677889900aabbccddeeff00112233445566778899aabbccddeef"),
            "streaming vault authentication failed");
  EXPECT_EQ(read("short"), kBackupPassphraseInvalid);
  EXPECT_TRUE(restore_dirs(target()).empty());
  // The same reader accepts the restored good bytes, so the refusals above came from the damage.
  EXPECT_EQ(read(), "ok");
}

TEST_F(BackupReaderTest, TheCollectionRefusesWhatNoBackupMayCarry) {
  const testing::TestKey delegate = testing::test_key(0x22);
  // A chapter by a delegate allowed only the catalogue.
  put(testing::chapter_file(publisher_, 2, &delegate));
  put(testing::delegation_file(publisher_, delegate.public_key, {records::Capability::SignCatalog}));
  // An object of this publisher without authority fails the whole collection, whereas an object of
  // another publisher is merely left out.
  EXPECT_EQ(outcome(collect_namespace_objects(source(), publisher_.publisher_id(), publisher_.root_public_key())),
            kUnauthorizedDelegatedObject);
  // A second delegation granting the chapter makes it pass, wherever it comes in the scan.
  put(testing::delegation_file(publisher_, delegate.public_key, {records::Capability::SignChapter}, 7));
  // The catalogue delegation is still on disk: one fitting delegation is enough, and others that
  // do not fit do no harm.
  EXPECT_EQ(outcome(collect_namespace_objects(source(), publisher_.publisher_id(), publisher_.root_public_key())),
            "ok");

  // Over 8 MiB, named as an object: refused by its path before it is decoded.
  const std::string name = std::string(64, 'e') + ".cbor";
  // One byte over the limit under a well-formed name. Zero bytes would not decode as a revocation
  // either, so the size text proves which check came first.
  put(source(), "revocations/" + name, Bytes(kMaxObjectFileBytes + 1, 0));
  EXPECT_EQ(outcome(collect_namespace_objects(source(), publisher_.publisher_id(), publisher_.root_public_key())),
            "Namespace file revocations/" + name + " is too large.");
  fs::remove(source() / "revocations" / name);

  // A draft naming a page that is not there: the system's not-found text.
  const auto page = testing::staged_page("gone");
  const std::vector<author::AuthorDraft> drafts{testing::draft("d", {page.token})};
  // The drafts file itself is in place, so the staged page is the only thing missing.
  put(source(), "author-drafts.json", testing::drafts_json(drafts));
  const auto missing = collect_draft_files(source(), drafts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NativeError::from_errno(ENOENT).display());
  // Named by a token that is not its digest.
  put(source(), staged_page_entry(page.token), testing::staged_page("other").bytes);
  // The page file now exists, but its content belongs to another token, so the failure moves from
  // a missing file to an invalid page.
  EXPECT_EQ(collect_draft_files(source(), drafts).error(), author::kDraftsInvalidStagedPage);
  // No drafts: no draft files, even with a drafts file on disk.
  EXPECT_TRUE(collect_draft_files(source(), {})->empty());
}

// Works on names, sizes and the total length only, with no files on disk, so the digests can stay
// zero.
TEST(BackupManifestCheckTest, LimitsAndTheSizeOfTheStream) {
  records::PublisherNamespaceBackupStream m;
  m.author_vault = Bytes(100, 1);
  // Upper-case digits are accepted here, as they are in the shape of an object path.
  const std::string object = "manifests/" + std::string(64, 'A') + ".cbor";
  // Both files sit exactly at their limits, so the "ok" below shows that the limits are inclusive.
  m.public_files[object] = {kMaxObjectFileBytes, {}};
  m.draft_files[staged_page_entry(std::string(64, 'a'))] = {author::kMaxStagedPageFileSize, {}};
  // Stands for the encoded manifest's length, which the check takes as an argument, so it need not
  // be the real length of `m`.
  const std::uint64_t n = 1000;
  // The plaintext is a 4-byte length, the manifest and then the files.
  const std::uint64_t p = 4 + n + kMaxObjectFileBytes + author::kMaxStagedPageFileSize;
  const std::uint64_t size = *vault::vault_stream_length(p);
  // Adding 1'048'575 before the division rounds up to whole chunks: a plaintext of 1'048'576 bytes
  // is one chunk, 1'048'577 are two. The latter gives 1'048'577 + 49 + 40 + 20 = 1'048'686 bytes.
  EXPECT_EQ(size, p + 49 + 20 * ((p + 1'048'575) / 1'048'576) + 20);

  EXPECT_EQ(outcome(check_backup_stream_manifest(m, n, size)), "ok");
  EXPECT_EQ(outcome(check_backup_stream_manifest(m, n, size - 1)), kBackupSizeInvalid);
  EXPECT_EQ(outcome(check_backup_stream_manifest(m, n, size - 16)), kBackupSizeInvalid);  // a version-3 stream

  // Edits a copy and keeps the original `size`. Edits that change the total also make that size
  // wrong, so the errors expected below show that the entries are judged before the length of the
  // stream.
  auto changed = [&](auto edit) {
    auto copy = m;
    edit(copy);
    return outcome(check_backup_stream_manifest(copy, n, size));
  };
  EXPECT_EQ(changed([](auto& c) { c.version = 1; }), kBackupUnsupported);
  EXPECT_EQ(changed([](auto& c) { c.author_vault.clear(); }), kBackupUnsupported);
  // Together with the next line this bounds an object's size to 1 up to kMaxObjectFileBytes: one
  // byte more is refused, and so is an empty file.
  EXPECT_EQ(changed([&](auto& c) { c.public_files[object].size = kMaxObjectFileBytes + 1; }), kBackupInvalidFile);
  EXPECT_EQ(changed([&](auto& c) { c.public_files[object].size = 0; }), kBackupInvalidFile);
  EXPECT_EQ(changed([](auto& c) { c.public_files["manifests/x/" + std::string(64, 'a') + ".cbor"] = {1, {}}; }),
            kBackupInvalidFile);
  // One digit short of the 64 that a name needs.
  EXPECT_EQ(changed([](auto& c) { c.public_files["manifests/" + std::string(63, 'a') + ".cbor"] = {1, {}}; }),
            kBackupInvalidFile);
  EXPECT_EQ(changed([](auto& c) {
              // The name has the same form as the page accepted above, so it is the size of 8 that
              // is refused.
              c.draft_files[staged_page_entry(std::string(64, 'b'))] = {8, {}};
            }),
            kBackupInvalidDraftFile);
  EXPECT_EQ(changed([](auto& c) { c.draft_files["author-drafts.json"] = {author::kMaxDraftsFileBytes + 1, {}}; }),
            kBackupInvalidDraftFile);
  EXPECT_EQ(changed([](auto& c) {
              // Each of the 131 files is within its own limit, so the refusal comes from the files
              // taken together. Hashing the index gives every one a distinct and well-formed name.
              for (int i = 0; i < 131; ++i) {
                c.public_files["delegations/" + encoding::hex_encode(crypto::sha256(as_bytes(std::to_string(i)))) +
                               ".cbor"] = {kMaxObjectFileBytes, {}};
              }
            }),
            kNamespaceExceedsLimits);
}

}  // namespace
}  // namespace ruded::backup
