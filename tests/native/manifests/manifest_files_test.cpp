/*
 * Checks how manifest files are read back from a data directory: whole directories in file-name
 * order, and single chapter manifests by hash. Tests write files through the fixture, either with
 * store, which names an object by its hash, or with put, which accepts a name and bytes that do
 * not fit together. They then compare the reader's objects or its exact error. The cases separate
 * whether a name counts as a manifest name, whether the bytes are canonical, and whether the two
 * belong together.
 */
#include "native/manifests/manifest_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "native/records/cbor_writer.hpp"
#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::manifests {
namespace {

namespace fs = std::filesystem;
using ruded::testing::filled;

class ManifestFilesTest : public ruded::testing::SandboxedTest {
 protected:
  // Only a path: put creates the directory, so a test that writes nothing runs the readers on a
  // missing one.
  fs::path data_dir() const { return root() / "app-data"; }

  // Writes `bytes` as data_dir/directory/name.
  void put(std::string_view directory, const std::string& name, ByteView bytes) const {
    fs::create_directories(data_dir() / directory);
    ruded::testing::write_file(data_dir() / directory / name, as_text(bytes));
  }
  // Stores an object the way the writers do: canonical bytes under their hash.
  template <class P>
  std::string store(std::string_view directory, const v1::SignedObject<P>& object) const {
    const std::string name = manifest_file_name(ruded::testing::hash_of(object));
    put(directory, name, ruded::testing::canonical_bytes(object));
    return name;
  }

  // The sequence also goes into the title and issue time, so each sequence gives different bytes
  // and therefore its own file name. chapter(2) is "Chapter 2", issued at 1'700'000'002.
  SignedChapterManifest chapter(std::uint64_t sequence) const {
    records::ChapterManifest m;
    m.publisher_id = publisher_.publisher_id();
    m.comic_id = filled(2);
    m.chapter_id = filled(3);
    m.title = "Chapter " + std::to_string(sequence);
    m.sequence = sequence;
    m.issued_at = 1'700'000'000 + sequence;
    return ruded::testing::sign_with(publisher_.root(), v1::kChapterManifestKind, m);
  }
  // No manifest made here names a previous one, whatever its sequence, so several of them form no
  // linked chain. The directory reader accepts that, since it looks at files one by one.
  SignedComicManifest comic(std::uint64_t sequence) const {
    return ruded::testing::sign_with(publisher_.root(), v1::kComicManifestKind,
                                     publisher_.comic_payload(filled(2), sequence, std::nullopt, 5));
  }

  ruded::testing::TestPublisher publisher_;
};

// Drops the five characters of ".cbor", leaving the 64 hex digits that the lookup takes. The name
// must end in that suffix.
std::string stem(const std::string& name) { return name.substr(0, name.size() - 5); }

TEST_F(ManifestFilesTest, MissingDirectoriesReadAsEmpty) {
  EXPECT_EQ(read_comic_manifest_dir(data_dir()).value().size(), 0u);
  EXPECT_EQ(read_publisher_manifest_dir(data_dir()).value().size(), 0u);
  EXPECT_EQ(scan_chapter_manifests(data_dir()).value().size(), 0u);
}

TEST_F(ManifestFilesTest, DirectoryReaderReturnsObjectsInFileNameOrderAndIgnoresOtherNames) {
  std::vector<std::pair<std::string, SignedComicManifest>> stored;
  // comic(s) is built twice, once for the file and once as the expected object, so the comparison
  // below relies on signing giving the same signature for the same payload.
  for (std::uint64_t s = 1; s <= 6; ++s) stored.emplace_back(store(kComicManifestDir, comic(s)), comic(s));
  put(kComicManifestDir, "notes.txt", as_bytes("not a manifest"));
  put(kComicManifestDir, "cbor", as_bytes("too short"));
  // The bytes 0xff and 0xfe occur in no UTF-8 text. This name does end in ".cbor", yet it is
  // skipped and does not fail the read.
  put(kComicManifestDir, std::string("\xff\xfe") + ".cbor", as_bytes("name is not UTF-8"));
  // The names are hashes, so their order has nothing to do with the sequence order in which the
  // files were written.
  std::ranges::sort(stored, {}, &std::pair<std::string, SignedComicManifest>::first);
  auto read = read_comic_manifest_dir(data_dir());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ((*read)[i], stored[i].second);
}

// A file that fails a check fails the whole read. Wrong names give the hash error; malformed bytes
// under the expected name give the decoding error.
TEST_F(ManifestFilesTest, DirectoryReaderRefusesFilesNotStoredUnderTheirHash) {
  const auto object = comic(1);
  const Bytes bytes = ruded::testing::canonical_bytes(object);
  const std::string name = manifest_file_name(ruded::testing::hash_of(object));
  struct Case {
    std::string what;
    std::string file_name;
    Bytes contents;
    std::string expected;
  };
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The transform also turned the suffix into ".CBOR"; restoring it keeps the file a manifest
  // candidate, so that only the case of the hash is at issue.
  upper.replace(upper.size() - 5, 5, ".cbor");
  Bytes reordered;
  // Writes the map entries in the order the value holds them, which is not the canonical order:
  // the same content in different bytes.
  records::write_cbor(*records::to_cbor_value(object), reordered);
  Bytes extended = bytes;
  // A zero byte is a complete CBOR integer, so the object itself stays whole and is followed by a
  // second item.
  extended.push_back(0);
  const Case cases[] = {
      {"another object's hash", manifest_file_name(filled(0xab)), bytes,
       "Invalid object hash in comic-manifests/" + manifest_file_name(filled(0xab)) + "."},
      {"upper-case hash", upper, bytes, "Invalid object hash in comic-manifests/" + upper + "."},
      {"entries in declaration order", name, reordered, "invalid protocol object: non-canonical CBOR"},
      {"a byte appended", name, extended, "invalid protocol object: non-canonical CBOR"},
      {"a chapter manifest among comic manifests", name, ruded::testing::canonical_bytes(chapter(1)),
       "invalid protocol object: CBOR decoding: Semantic(None, \"unknown field `offer`, expected one of `version`, "
       "`publisher_id`, `comic_id`, `title`, `summary`, `content_language`, `publisher_is_author`, `author_name`, "
       "`chapter_manifests`, `sequence`, `previous`, `issued_at`\")"},
  };
  for (const Case& c : cases) {
    // Leaves one file per case; a bad file from an earlier case could otherwise supply the error.
    fs::remove_all(data_dir());
    put(kComicManifestDir, c.file_name, c.contents);
    auto read = read_comic_manifest_dir(data_dir());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what;
  }
  fs::remove_all(data_dir());
  fs::create_directories(data_dir() / kComicManifestDir / name);  // a directory named like a manifest
  auto read = read_comic_manifest_dir(data_dir());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Is a directory (os error 21)");
}

TEST_F(ManifestFilesTest, LooksUpChapterManifestsByHash) {
  const auto first = chapter(1);
  const auto second = chapter(2);
  const std::string first_name = store(kChapterManifestDir, first);
  const std::string second_name = store(kChapterManifestDir, second);
  std::string upper = stem(first_name);
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, stem(first_name)).value(), first);
  // The lookup accepts upper-case digits, unlike the directory reader, which refuses an upper-case
  // file name.
  EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, upper).value(), first);
  // One digit short (63), one too many (65), a non-hex letter at the right length, and nothing at
  // all.
  for (const std::string& bad : {stem(first_name).substr(1), stem(first_name) + "0", "g" + stem(first_name).substr(1),
                                std::string()}) {
    EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, bad).error(), kInvalidManifestHash) << bad;
  }
  // A well-formed hash with no file behind it has its own error, distinct from that of a malformed
  // hash.
  EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, std::string(64, 'a')).error(),
            kChapterManifestUnavailable);
  // Swapped contents: both are canonical manifests, neither under its own name.
  put(kChapterManifestDir, first_name, ruded::testing::canonical_bytes(second));
  put(kChapterManifestDir, second_name, ruded::testing::canonical_bytes(first));
  EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, stem(first_name)).error(),
            kChapterManifestHashMismatch);
  EXPECT_EQ(load_chapter_manifest(data_dir(), kChapterManifestDir, stem(second_name)).error(),
            kChapterManifestHashMismatch);
}

TEST_F(ManifestFilesTest, RemoteManifestsOverTheCatalogueLimitAreRefusedUnread) {
  const auto object = chapter(1);
  const std::string name = store(kRemoteChapterManifestDir, object);
  EXPECT_EQ(load_chapter_manifest(data_dir(), kRemoteChapterManifestDir, stem(name)).value(), object);
  // Files of a given length (zeros: no manifest), in both directories.
  const auto sized = [&](std::string_view directory, std::uint64_t length) {
    const auto path = data_dir() / directory / name;
    // Growing a file keeps the manifest's bytes in front and fills the rest with zeros. The file
    // must already exist, which is why the object is stored in both directories before the cases
    // run.
    fs::resize_file(path, length);
    return load_chapter_manifest(data_dir(), directory, stem(name));
  };
  store(kChapterManifestDir, object);
  struct Case {
    std::string_view directory;
    std::uint64_t length;
    bool refused_unread;
  };
  // The limit is 4 MiB, 4 x 1024 x 1024 = 4'194'304 bytes, and is inclusive: one byte more is
  // refused for its size in the remote directory, while the local directory accepts that length
  // for reading.
  for (const Case& c :
       {Case{kRemoteChapterManifestDir, 4'194'305, true}, Case{kRemoteChapterManifestDir, 4'194'304, false},
        Case{kChapterManifestDir, 4'194'305, false}}) {
    auto read = sized(c.directory, c.length);
    ASSERT_FALSE(read) << c.directory << " " << c.length;
    // Every case fails, so the error tells them apart: a file that was read fails for its
    // contents, not for its size.
    EXPECT_EQ(read.error() == kChapterManifestTooLarge, c.refused_unread) << c.directory << " " << c.length;
  }
}

TEST_F(ManifestFilesTest, LookupChecksFormAndAddressOnly) {
  auto broken = chapter(1);
  // Flipping one bit spoils the signature, but store hashes the altered object, so the name still
  // matches the contents. A caller of the lookup has to verify the signature itself.
  broken.signature[0] ^= 1;
  const std::string name = store(kChapterManifestDir, broken);
  auto read = load_chapter_manifest(data_dir(), kChapterManifestDir, stem(name));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->verify_signature());
}

TEST_F(ManifestFilesTest, ScansEveryChapterManifestInStemOrder) {
  std::vector<std::string> names;
  for (std::uint64_t s = 1; s <= 5; ++s) names.push_back(store(kChapterManifestDir, chapter(s)));
  put(kChapterManifestDir, "README", as_bytes("ignored"));
  std::ranges::sort(names);
  auto scan = scan_chapter_manifests(data_dir());
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*scan)[i].first, stem(names[i]));
  // Unlike README, this name has the manifest suffix, so its stem must be a hash; one such file
  // fails the scan despite the five good ones.
  put(kChapterManifestDir, "stray.cbor", as_bytes("x"));
  EXPECT_EQ(scan_chapter_manifests(data_dir()).error(), kInvalidManifestHash);
}

}  // namespace
}  // namespace ruded::manifests
