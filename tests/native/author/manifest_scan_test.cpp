// The list of published chapters as the publishing commands and the catalogue gate read it:
// every "<hash>.cbor" of "manifests", each an intact canonical manifest under its own hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest_store_fixture.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::author {
namespace {

namespace fs = std::filesystem;
using manifests::kChapterManifestDir;
using manifests::scan_chapter_manifests;
using ruded::testing::filled;

// Gives the scan tests one directory that both real stored manifests and hand-made files go into,
// so a test can mix intact and spoilt entries.
class ManifestScanTest : public ::testing::Test {
 protected:
  fs::path manifests_dir() const { return store_.dir() / kChapterManifestDir; }
  // Writes the bytes under the given name with no check of either, which lets a test place files
  // the store itself would not write. The directory is made first, since a test may call this
  // before anything is stored.
  void put(const std::string& name, ByteView bytes) const {
    fs::create_directories(manifests_dir());
    ruded::testing::write_file(manifests_dir() / name, as_text(bytes));
  }
  // Returns the hash in hex, which is the file name without its ".cbor" ending. Different chapter
  // ids give different manifests and so different names.
  std::string stored(std::uint8_t chapter) const {
    return encoding::hex_encode(store_.store(kChapterManifestDir, store_.chapter(filled(1), chapter)));
  }

  // The store keeps a reference to the publisher, so the publisher must be declared, and thereby
  // constructed, first.
  ruded::testing::TestPublisher publisher_;
  testing::ManifestStore store_{publisher_};
};

TEST_F(ManifestScanTest, ListsIntactManifestsByNameAndIgnoresOtherFiles) {
  // A missing directory is an empty list and not an error.
  EXPECT_EQ(scan_chapter_manifests(store_.dir())->size(), 0u) << "no directory";
  fs::create_directories(manifests_dir());
  EXPECT_EQ(scan_chapter_manifests(store_.dir())->size(), 0u) << "empty directory";

  std::vector<std::string> names = {stored(3), stored(1), stored(2)};
  put("notes.txt", as_bytes("not a manifest"));
  // The name contains ".cbor" but does not end in it, so a scan that searched for the text instead
  // of the ending would fail here.
  put("." + names[0] + ".cbor.tmp-4821-1", as_bytes("half written"));
  put(names[0], as_bytes("no ending"));
  // The expected names are sorted because the scan promises name order, while the manifests were
  // stored as chapters 3, 1, 2.
  std::ranges::sort(names);
  const auto scan = scan_chapter_manifests(store_.dir());
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*scan)[i].first, names[i]);
}

TEST_F(ManifestScanTest, OneBadFileSpoilsTheScan) {
  const auto manifest = store_.chapter(filled(1), 7);
  const Bytes canonical = ruded::testing::canonical_bytes(manifest);
  const std::string own = encoding::hex_encode(ruded::testing::hash_of(manifest));
  std::string upper = own;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The same map with its entry count in a longer form than needed.
  ASSERT_GE(canonical.front(), 0xa1);
  ASSERT_LE(canonical.front(), 0xb7);
  // A CBOR map of up to 23 entries has its count in the first byte, 0xa0 plus the count; 0xb8 puts
  // the count in the next byte. A map of 10 entries thus changes from 0xaa to 0xb8 0x0a and still
  // means the same.
  Bytes longer = {0xb8, static_cast<std::uint8_t>(canonical.front() - 0xa0)};
  longer.insert(longer.end(), canonical.begin() + 1, canonical.end());

  struct Case {
    const char* what;
    std::string name;
    Bytes bytes;
    std::string message;  // a part of the scan's message
  };
  const Case cases[] = {
      {"a one-letter name", "a.cbor", canonical, "Invalid manifest hash."},
      {"the upper-case name of its hash", upper + ".cbor", canonical, "The chapter manifest is unavailable."},
      {"under another hash", std::string(64, 'a') + ".cbor", canonical, "The chapter manifest hash does not match."},
      {"non-canonical under the digest of its bytes",
       encoding::hex_encode(crypto::sha256(longer)) + ".cbor", longer, "canonical"},
  };
  for (const Case& c : cases) {
    fs::remove_all(manifests_dir());
    // An intact manifest lies beside the bad file, so the failure shows that the scan returns no
    // partial list.
    stored(1);
    put(c.name, c.bytes);
    const auto scan = scan_chapter_manifests(store_.dir());
    ASSERT_FALSE(scan) << c.what;
    EXPECT_THAT(scan.error(), ::testing::HasSubstr(c.message)) << c.what;
  }

  fs::remove_all(manifests_dir());
  // The name is a valid one, so the refusal comes from the entry being a directory.
  fs::create_directories(manifests_dir() / (own + ".cbor"));
  EXPECT_EQ(scan_chapter_manifests(store_.dir()).error(), "The chapter manifest is unavailable.") << "a directory";
}

}  // namespace
}  // namespace ruded::author
