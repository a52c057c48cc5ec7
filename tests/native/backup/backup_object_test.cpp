/*
 * Runs check_backup_object_path on pairs of relative path and bytes, which it answers with a
 * publisher's id or an error text. The fixture holds one publisher and one valid chapter file, and
 * the tests spoil the path or the bytes so that a chosen rule breaks. Where bytes are altered on
 * purpose, the path is mostly rebuilt from their new hash, because a stale name would be a second
 * fault. Error texts are compared, so the tests also pin which check speaks first.
 */
#include "native/backup/backup_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "backup_objects.hpp"

namespace ruded::backup {
namespace {

using testing::NamespaceFile;

// Folds success and failure into one string, so a test compares against "ok" or an error text in a
// single expectation.
std::string outcome(std::string_view path, ByteView bytes) {
  auto result = check_backup_object_path(path, bytes);
  return result ? "ok" : result.error();
}

class BackupObjectTest : public ::testing::Test {
 protected:
  // The members depend on each other in declaration order: chapter_ is signed by publisher_, and
  // digits_ is cut from the path of chapter_.
  testing::TestPublisher publisher_;
  NamespaceFile chapter_ = testing::chapter_file(publisher_, 1);
  // Skips the 10 characters of "manifests/" and keeps the 64 hash digits, which leaves ".cbor"
  // off.
  std::string digits_ = chapter_.path.substr(std::string("manifests/").size(), 64);
};

TEST_F(BackupObjectTest, ValidObjectOfEachFamilyYieldsItsPublisher) {
  const testing::TestKey delegate = testing::test_key(0x22);
  const NamespaceFile delegation = testing::delegation_file(publisher_, delegate.public_key, {records::Capability::SignChapter});
  // One file from each object directory, all issued by publisher_, so the same id must come back
  // whatever type the bytes decode to.
  for (const NamespaceFile& file :
       {chapter_, testing::comic_file(publisher_, 1), testing::publisher_manifest_file(publisher_), delegation,
        testing::revocation_file(publisher_, testing::hash_of(publisher_.delegation(delegate.public_key, {records::Capability::SignChapter}, 1, 2)))}) {
    auto id = check_backup_object_path(file.path, file.bytes);
    ASSERT_TRUE(id.has_value()) << file.path << ": " << id.error();
    EXPECT_EQ(*id, publisher_.publisher_id());
  }
}

// Each path goes with the valid bytes of chapter_, so the refusal can come from the path alone.
TEST_F(BackupObjectTest, PathsThatAreNotObjectPathsAreRefused) {
  const std::string name = digits_ + ".cbor";
  std::string upper_ext = digits_ + ".CBOR";
  std::string g_digit = digits_;
  // The length stays 64, but 'g' is not a hexadecimal digit.
  g_digit[10] = 'g';
  // The two paths built from altered digit counts have 63 and 65 digits, one to either side of the
  // required 64. The last path has a well-formed name but a directory that holds no signed
  // objects.
  for (const std::string& path :
       {std::string("manifests"), std::string("manifests/"), "/manifests/" + name, "manifests/" + name + "/",
        "manifests//" + name, "manifests/x/" + name, "Manifests/" + name, "manifest/" + name,
        std::string("author-drafts.json"), std::string(""), "manifests/" + digits_.substr(1) + ".cbor",
        "manifests/" + digits_ + "0.cbor", "manifests/" + upper_ext, "manifests/" + digits_ + ".cbo",
        "manifests/" + g_digit + ".cbor", "chapter-imports/" + name}) {
    EXPECT_EQ(outcome(path, chapter_.bytes), kInvalidObjectPath) << path;
  }
}

// Upper-case digits pass as the shape of a path, so the error is the mismatch and not the invalid
// path: the name is compared with the lower-case hash.
TEST_F(BackupObjectTest, UpperCaseNameOfTheRightHashIsAMismatch) {
  std::string upper = digits_;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // A hash made only of decimal digits would not change under toupper, and the test would then
  // prove nothing.
  ASSERT_NE(upper, digits_);
  EXPECT_EQ(outcome("manifests/" + upper + ".cbor", chapter_.bytes), kMismatchedSignedObject);
}

TEST_F(BackupObjectTest, ContentFailuresAreReportedInCheckOrder) {
  // Another object's hash as the name.
  const NamespaceFile other = testing::chapter_file(publisher_, 2);
  EXPECT_EQ(outcome(other.path, chapter_.bytes), kMismatchedSignedObject);
  // A comic manifest under "manifests": it does not decode as a chapter manifest.
  const NamespaceFile comic = testing::comic_file(publisher_, 1);
  // Keeps the comic's own file name, so the name still fits the bytes and only the directory is
  // wrong.
  const std::string comic_as_chapter = "manifests/" + comic.path.substr(comic.path.find('/') + 1);
  EXPECT_TRUE(outcome(comic_as_chapter, comic.bytes).starts_with("invalid protocol object: CBOR decoding: "));
  // Empty bytes.
  EXPECT_TRUE(outcome(chapter_.path, {}).starts_with("invalid protocol object: CBOR decoding: "));
  // One bit of the signature flipped.
  auto object = records::from_canonical_cbor<manifests::SignedChapterManifest>(chapter_.bytes);
  ASSERT_TRUE(object.has_value());
  // The flip is made on the decoded object, and namespace_file then names the result by its new
  // hash. The name therefore fits, and the signature is the only thing left to fail.
  object->signature[5] ^= 0x01;
  const NamespaceFile flipped = testing::namespace_file(manifests::kChapterManifestDir, *object);
  EXPECT_EQ(outcome(flipped.path, flipped.bytes), "signature verification failed");
  // A well-signed chapter manifest of payload version 2.
  auto v2 = testing::chapter_payload(publisher_.publisher_id(), 3);
  // The version is set before signing, so the signature covers it and the refusal is about the
  // version itself.
  v2.version = 2;
  const NamespaceFile version2 = testing::namespace_file(
      manifests::kChapterManifestDir, testing::sign_with(publisher_.root(), v1::kChapterManifestKind, v2));
  EXPECT_EQ(outcome(version2.path, version2.bytes), "invalid protocol object: unsupported version 2");
  // A chapter manifest signed under another kind.
  const NamespaceFile wrong_kind = testing::namespace_file(
      manifests::kChapterManifestDir,
      testing::sign_with(publisher_.root(), v1::kComicManifestKind, testing::chapter_payload(publisher_.publisher_id(), 4)));
  EXPECT_EQ(outcome(wrong_kind.path, wrong_kind.bytes), kMismatchedSignedObject);
}

// The swapped tree still decodes and its path carries the hash of the swapped bytes, so the order
// of the map entries is all that can be refused.
TEST_F(BackupObjectTest, SwappedMapEntriesAreNotCanonical) {
  auto tree = records::decode_cbor<records::CborValue>(chapter_.bytes);
  ASSERT_TRUE(tree.has_value());
  auto& entries = tree->mutable_entries();
  std::swap(entries[0], entries[1]);
  Bytes swapped;
  records::write_cbor(*tree, swapped);
  EXPECT_EQ(outcome("manifests/" + encoding::hex_encode(crypto::sha256(swapped)) + ".cbor", swapped),
            "invalid protocol object: non-canonical CBOR");
}

// The check takes no expected publisher and only reports the one it finds, so a caller that wants
// a single publisher's objects must compare the id itself.
TEST_F(BackupObjectTest, ObjectOfAnotherPublisherYieldsThatPublisher) {
  const testing::TestPublisher other(0x33);
  const NamespaceFile file = testing::chapter_file(other, 1);
  auto id = check_backup_object_path(file.path, file.bytes);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, other.publisher_id());
}

}  // namespace
}  // namespace ruded::backup
