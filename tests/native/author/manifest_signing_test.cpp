/*
 * Signs chapter, comic and publisher manifests from an author record and checks both the accepted
 * results and the refusals. Chapter signing writes to the record: a first version stores the
 * chapter's key, and each accepted version replaces the chapter's head, against which the next one
 * is judged. The order of calls within a chapter test therefore matters. Comic and publisher
 * signing work on a const record, so their cases are independent of each other and mostly probe
 * limits on texts, sequences and hash lists.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "author_record_fixture.hpp"
#include "manifest_store_fixture.hpp"
#include "native/author/publication.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {
namespace manifest_signing_test {

using namespace testing;

// The part before ".onion" has 56 characters, 32 and then 24, all lower-case letters or the digits
// 2 to 7. The host tests below break this value in one place at a time.
const std::string kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";

// A valid first version that the cases below change. No author name is set, because one is refused
// while publisher_is_author is true.
ComicManifestInput comic_input() {
  ComicManifestInput input;
  input.comic_id = kComic;
  input.title = "Night Ferry";
  input.summary = "A crossing.";
  input.content_language = "en";
  input.publisher_is_author = true;
  input.chapter_manifests = {filled(0xa1), filled(0xa2)};
  input.sequence = 1;
  input.issued_at = kNow;
  return input;
}

// Repeats a whole unit and not a single char, so that a text of multi-byte characters can be built
// to an exact character count.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A chapter version ready to sign: `pages` of `page_count` descriptors added.
ChapterEncryption encryption(const AuthorVault& record, const Bytes32& chapter, std::uint8_t key,
                             std::uint64_t sequence, std::optional<Bytes32> previous, std::uint64_t page_count = 2,
                             std::size_t pages = 2) {
  // The page count and the number of added descriptors are separate arguments, so a caller can
  // build a state that is short of pages or has too many.
  ChapterEncryption state;
  state.title = "Departure";
  state.media_type = "image/avif";
  state.locators = {"ruded-author://blobs"};
  state.publisher_id = publisher_of(record);
  state.comic_id = kComic;
  state.chapter_id = chapter;
  state.page_count = page_count;
  // The issue time moves with the sequence: version 1 is issued at kNow + 1, version 2 at kNow +
  // 2.
  state.issued_at = kNow + sequence;
  state.sequence = sequence;
  state.previous = previous;
  state.chapter_key = crypto::SecretKey32(filled(key));
  for (std::size_t i = 0; i < pages; ++i) state.pages.push_back(page_descriptor(i));
  return state;
}

// Takes one chapter through its first version, four refusals and a second version, all on the same
// record.
TEST(ChapterManifestSigningTest, TheFirstVersionFixesTheKeyAndEveryVersionMovesTheHead) {
  AuthorVault record = make_record({});
  auto first = sign_chapter_manifest(record, encryption(record, kChapter, 0x71, 1, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->kind, "chapter-manifest");
  EXPECT_TRUE(first->verify_signature());
  EXPECT_FALSE(first->payload.offer.has_value());
  EXPECT_EQ(first->payload.pages.size(), 2u);
  EXPECT_EQ(first->payload.issued_at, kNow + 1);
  // The hash of the signed object is what the next version must name as its predecessor.
  const Bytes32 first_hash = *records::object_hash(*first);
  EXPECT_TRUE(record.payload.chapter_keys.at(kChapter) == crypto::SecretKey32(filled(0x71)));
  EXPECT_EQ(record.payload.chapter_heads.at(kChapter), (records::ManifestRef{1, first_hash}));

  struct Case {
    const char* what;
    std::uint8_t key;
    std::uint64_t sequence;
    std::optional<Bytes32> previous;
    std::string_view message;
  };
  // The record now holds key 0x71 and a head of sequence 1. A state without a predecessor clashes
  // with the stored key, key 0x72 differs from it, sequence 3 skips 2, and 0xee is not the hash in
  // the head. Each row gets its own message, so a wrong order of checks would show up as well.
  const Case refused[] = {
      {"a second first version", 0x72, 1, std::nullopt, kUnrelatedChapterEncryption},
      {"a fresh key", 0x72, 2, first_hash, kRotatedChapterKey},
      {"sequence 3", 0x71, 3, first_hash, kStaleChapterRevision},
      {"another predecessor", 0x71, 2, filled(0xee), kStaleChapterRevision},
  };
  for (const Case& c : refused) {
    auto signed_manifest = sign_chapter_manifest(record, encryption(record, kChapter, c.key, c.sequence, c.previous));
    ASSERT_FALSE(signed_manifest.has_value()) << c.what;
    EXPECT_EQ(signed_manifest.error().message(), c.message) << c.what;
  }
  // The head must still be at 1, or the valid second version below would be refused as stale.
  EXPECT_EQ(record.payload.chapter_heads.at(kChapter).sequence, 1u) << "refusals change nothing";

  // Same key, sequence 1 + 1 and the hash of the head: the combination that continues the chapter.
  auto second = sign_chapter_manifest(record, encryption(record, kChapter, 0x71, 2, first_hash));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->payload.previous, first_hash);
  EXPECT_EQ(record.payload.chapter_heads.at(kChapter), (records::ManifestRef{2, *records::object_hash(*second)}));
  EXPECT_TRUE(record.payload.chapter_keys.at(kChapter) == crypto::SecretKey32(filled(0x71)));
}

// Covers a record that knows a chapter's key but has no head for it, so there is no earlier
// version to compare a revision with.
TEST(ChapterManifestSigningTest, ARevisionNeedsTheStoredKeyAndWithoutAHeadIsSequenceTwo) {
  AuthorVault record = make_record({kChapter});  // a key, no head
  const std::uint8_t stored = 0x90;               // the fixture's first key
  // The key is the stored one, so the sequence alone causes the refusal: without a head, a
  // revision has to be number 2.
  EXPECT_EQ(sign_chapter_manifest(record, encryption(record, kChapter, stored, 3, filled(1))).error().message(),
            kStaleChapterRevision);
  EXPECT_EQ(sign_chapter_manifest(record, encryption(record, kSecondChapter, stored, 2, filled(1))).error().message(),
            kUnrelatedChapterEncryption)
      << "a revision of a chapter without a key";
  EXPECT_EQ(sign_chapter_manifest(record, encryption(record, kChapter, stored, 1, std::nullopt)).error().message(),
            kUnrelatedChapterEncryption)
      << "a first version of a chapter with a key";
  // This call stands last because a success sets a head, and the earlier calls need a record
  // without one. The predecessor filled(1) is the hash of no manifest in this test.
  EXPECT_TRUE(sign_chapter_manifest(record, encryption(record, kChapter, stored, 2, filled(1))).has_value())
      << "the predecessor is not compared without a head";
}

// These states are refused for their own content, before any key or head of the record matters;
// the record here is empty.
TEST(ChapterManifestSigningTest, AnIncompleteStateIsRefusedForEveryChapter) {
  AuthorVault record = make_record({});
  // Complete in all respects but the publisher, which is not the one the record belongs to.
  ChapterEncryption foreign = encryption(record, kChapter, 1, 1, std::nullopt);
  foreign.publisher_id = filled(0x99);
  // A predecessor has to be present exactly when the sequence is above 1, and sequence 0 is
  // refused even without one.
  ChapterEncryption states[] = {
      encryption(record, kChapter, 1, 1, std::nullopt, 2, 1),  // one page short
      encryption(record, kChapter, 1, 1, std::nullopt, 2, 3),  // one page extra
      encryption(record, kChapter, 1, 1, filled(1)),           // sequence 1 with a previous
      encryption(record, kChapter, 1, 2, std::nullopt),        // sequence 2 without one
      encryption(record, kChapter, 1, 0, std::nullopt),
      std::move(foreign),
  };
  for (ChapterEncryption& state : states) {
    EXPECT_EQ(sign_chapter_manifest(record, std::move(state)).error().display(),
              "invalid protocol object: chapter encryption is incomplete or invalid");
  }
  // A refused first version must not leave its key behind. A leftover key would make the chapter
  // count as started, and a later correct first version would be refused.
  EXPECT_TRUE(record.payload.chapter_keys.empty());
  EXPECT_TRUE(record.payload.chapter_heads.empty());
}

// Surrounding spaces and tabs are removed before the texts are signed, so the manifest differs
// from the input it was made from.
TEST(ComicManifestSigningTest, TrimsAndStoresTheTexts) {
  const AuthorVault record = make_record();
  ComicManifestInput input = comic_input();
  input.title = "  Night Ferry\t";
  input.content_language = " en ";
  input.author_name = "   ";  // blank: no author name when the publisher is the author
  auto signed_manifest = sign_comic_manifest(record, input);
  ASSERT_TRUE(signed_manifest.has_value()) << signed_manifest.error().display();
  EXPECT_TRUE(signed_manifest->verify_signature().has_value());
  EXPECT_EQ(signed_manifest->kind, "comic-manifest");
  const records::ComicManifest& m = signed_manifest->payload;
  EXPECT_EQ(m.title, "Night Ferry");
  EXPECT_EQ(m.content_language, "en");
  EXPECT_FALSE(m.author_name.has_value());
  EXPECT_EQ(m.publisher_id, publisher_of(record));
  EXPECT_EQ(m.chapter_manifests, input.chapter_manifests);
  EXPECT_EQ(m.issued_at, kNow);

  // With a separate author the name becomes part of the manifest, trimmed like the title.
  input.publisher_is_author = false;
  input.author_name = " Mika Sato ";
  EXPECT_EQ(sign_comic_manifest(record, input)->payload.author_name, "Mika Sato");
}

// Each case changes the valid input and states whether it still signs. Since all refusals share
// one message, the case's label is what tells them apart on a failure.
TEST(ComicManifestSigningTest, OneMessageForEveryInputCheck) {
  const AuthorVault record = make_record();
  using Change = void (*)(ComicManifestInput&);
  struct Case {
    const char* what;
    Change change;
    bool valid;
  };
  // The limits are tested on both sides: 512 and 513 bytes of title, 8192 and 8193 of summary. The
  // author name counts characters, not bytes: its unit is two bytes of UTF-8, so 256 of them take
  // 512 bytes and still pass. Language tags are compared with exact letter case, and an empty
  // chapter list is allowed while a repeated hash is not.
  const Case cases[] = {
      {"512-byte title", [](ComicManifestInput& i) { i.title = std::string(512, 't'); }, true},
      {"513-byte title", [](ComicManifestInput& i) { i.title = std::string(513, 't'); }, false},
      {"blank title", [](ComicManifestInput& i) { i.title = " "; }, false},
      {"8192-byte summary", [](ComicManifestInput& i) { i.summary = std::string(8192, 's'); }, true},
      {"8193-byte summary", [](ComicManifestInput& i) { i.summary = std::string(8193, 's'); }, false},
      {"empty summary", [](ComicManifestInput& i) { i.summary.clear(); }, true},
      {"zh-Hans", [](ComicManifestInput& i) { i.content_language = "zh-Hans"; }, true},
      {"zh-hans", [](ComicManifestInput& i) { i.content_language = "zh-hans"; }, false},
      {"EN", [](ComicManifestInput& i) { i.content_language = "EN"; }, false},
      {"de", [](ComicManifestInput& i) { i.content_language = "de"; }, false},
      {"author named though the publisher is", [](ComicManifestInput& i) { i.author_name = "Mika"; }, false},
      {"256-character author",
       [](ComicManifestInput& i) { i.publisher_is_author = false, i.author_name = repeat("\xc3\xa9", 256); }, true},
      {"257-character author",
       [](ComicManifestInput& i) { i.publisher_is_author = false, i.author_name = repeat("\xc3\xa9", 257); }, false},
      {"no author", [](ComicManifestInput& i) { i.publisher_is_author = false; }, false},
      {"blank author", [](ComicManifestInput& i) { i.publisher_is_author = false, i.author_name = "\t"; }, false},
      {"sequence 0", [](ComicManifestInput& i) { i.sequence = 0; }, false},
      {"sequence 1 with previous", [](ComicManifestInput& i) { i.previous = filled(0x01); }, false},
      {"sequence 2 without", [](ComicManifestInput& i) { i.sequence = 2; }, false},
      {"sequence 2 with", [](ComicManifestInput& i) { i.sequence = 2, i.previous = filled(0x01); }, true},
      {"a chapter twice", [](ComicManifestInput& i) { i.chapter_manifests.push_back(filled(0xa1)); }, false},
      {"no chapter", [](ComicManifestInput& i) { i.chapter_manifests.clear(); }, true},
  };
  for (const Case& c : cases) {
    // A fresh input for each case keeps one change from leaking into the next.
    ComicManifestInput input = comic_input();
    c.change(input);
    const auto signed_manifest = sign_comic_manifest(record, input);
    EXPECT_EQ(signed_manifest.has_value(), c.valid) << c.what;
    // The message is read only after a refusal, because a signed result holds no error.
    if (!signed_manifest) {
      EXPECT_EQ(signed_manifest.error().display(),
                "invalid protocol object: comic title and sequence are required and chapter hashes must be unique")
          << c.what;
    }
  }
}

// Covers the trimmed name, the root key as both content and signer, and the two messages that
// separate a bad host from other bad input.
TEST(PublisherManifestSigningTest, NamesTheRootKeyAndChecksTheOnionHost) {
  const AuthorVault record = make_record();
  auto manifest = sign_publisher_manifest(record, " Harbour Press ", kOnion, 1, std::nullopt, kNow, {filled(0xb1)});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
  EXPECT_TRUE(manifest->verify_signature().has_value());
  EXPECT_EQ(manifest->payload.display_name, "Harbour Press");
  EXPECT_EQ(manifest->payload.root_public_key, identity::vault_root_public_key(record.payload));
  // The manifest is signed by the very key it names, so a reader can verify it with its own
  // content.
  EXPECT_EQ(manifest->signer_public_key, manifest->payload.root_public_key);
  EXPECT_EQ(manifest->payload.publisher_id, publisher_of(record));

  const std::string publisher = "invalid protocol object: publisher name, history position, or object authorizations are invalid";
  const std::string onion = "invalid protocol object: expected a v3 onion hostname and non-zero port";
  // An upper-case letter is enough to refuse the host; it is not converted to lower case.
  std::string shouting = kOnion;
  shouting[0] = 'A';
  EXPECT_EQ(sign_publisher_manifest(record, "P", shouting, 1, std::nullopt, kNow, {}).error().display(), onion);
  // Dropping the first character leaves 55 before ".onion", one too few.
  EXPECT_EQ(sign_publisher_manifest(record, "P", kOnion.substr(1), 1, std::nullopt, kNow, {}).error().display(), onion);
  // The same authorization hash twice is refused, as repeated chapters are in a comic manifest.
  EXPECT_EQ(sign_publisher_manifest(record, "P", kOnion, 1, std::nullopt, kNow, {filled(1), filled(1)})
                .error()
                .display(),
            publisher);
  // 257 bytes is one over the limit for the name; the next check shows that 256 still passes.
  EXPECT_EQ(sign_publisher_manifest(record, std::string(257, 'p'), kOnion, 1, std::nullopt, kNow, {}).error().display(),
            publisher);
  EXPECT_TRUE(sign_publisher_manifest(record, std::string(256, 'p'), kOnion, 1, std::nullopt, kNow, {}).has_value());
  // Sequence 2 without a predecessor breaks the same history rule that comic and chapter manifests
  // follow.
  EXPECT_EQ(sign_publisher_manifest(record, "P", kOnion, 2, std::nullopt, kNow, {}).error().display(), publisher);
  // The name is checked before the host.
  EXPECT_EQ(sign_publisher_manifest(record, "", "", 1, std::nullopt, kNow, {}).error().display(), publisher);
}

}  // namespace manifest_signing_test
}  // namespace ruded::author
