/*
 * Checks the validation of a received announcement against a given current time. Each table case
 * starts from a fresh valid entry, changes it and only then signs it, so the signature holds and
 * the result depends on the change. Separate checks cover a wrong signer, a wrong kind and changes
 * made after signing. The expected messages also fix the order of the checks: payload version
 * first, then the general rules, then the onion name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "announcement_fixture.hpp"
#include "native/author/discovery.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author {
namespace {

using ruded::testing::filled;
using ruded::testing::TestPublisher;

// Equal to the fixture's issue time, so offsets such as +300 are measured from the current time.
constexpr std::uint64_t kNow = testing::kAnnouncedAt;
// One message stands for many rules, so a case expecting it must break no other rule, or it could
// pass for the wrong reason.
constexpr const char* kGeneric = "invalid protocol object: invalid discovery announcement metadata or publisher binding";
constexpr const char* kOnionError = "invalid protocol object: expected a v3 onion hostname and non-zero port";

records::CatalogEntry valid_entry(const TestPublisher& publisher) { return testing::catalog_entry_of(publisher); }

class AnnouncementValidationTest : public ::testing::Test {
 protected:
  // Signs with the publisher's root, whose digest is the publisher id; `kind` can be replaced to
  // test an envelope of another kind.
  SignedAnnouncement sign(records::CatalogEntry entry, std::string_view kind = v1::kCatalogEntryKind) const {
    return ruded::testing::sign_with(publisher_.root(), kind, std::move(entry));
  }
  TestPublisher publisher_;
};

TEST_F(AnnouncementValidationTest, AcceptsAValidAnnouncementAndItsBounds) {
  using Change = void (*)(records::CatalogEntry&);
  // These sit on the accepted side of the limits. An issue time 300 s ahead is the furthest
  // allowed, while 0 shows that age alone does not matter. The publisher name may take 256 bytes
  // and the comic title 512; the author name is counted in characters, so 256 two-byte letters
  // pass with 512 bytes.
  const Change accepted[] = {
      [](records::CatalogEntry&) {},
      [](records::CatalogEntry& e) { e.tags.clear(); },
      [](records::CatalogEntry& e) { e.author_name.reset(); },
      [](records::CatalogEntry& e) { e.content_language = "en"; },
      [](records::CatalogEntry& e) { e.issued_at = kNow + 300; },
      [](records::CatalogEntry& e) { e.issued_at = 0; },
      [](records::CatalogEntry& e) { e.publisher_name = std::string(256, 'p'); },
      [](records::CatalogEntry& e) { e.comic_title = std::string(512, 'c'); },
      [](records::CatalogEntry& e) {
        e.author_name.emplace();
        for (int i = 0; i < 256; ++i) *e.author_name += "\xc3\xa9";
      },
  };
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    records::CatalogEntry entry = valid_entry(publisher_);
    accepted[i](entry);
    const auto checked = validate_discovery_announcement(sign(entry), kNow);
    // The error is read only when the check fails, since gtest evaluates the streamed text only
    // then.
    EXPECT_TRUE(checked.has_value()) << i << ": " << checked.error().display();
  }
}

TEST_F(AnnouncementValidationTest, RefusesBrokenRulesInOrder) {
  struct Case {
    const char* what;
    void (*change)(records::CatalogEntry&);
    const char* error;
  };
  // Two cases carry two faults to pin the order: version 2 is reported although the sequence is 0
  // as well, and sequence 0 is reported although the onion name is empty. Others go one step past
  // a limit, such as 301 s ahead. The 400-byte publisher name has just 200 characters, which shows
  // that this limit counts bytes, unlike the one for the author name.
  const Case cases[] = {
      {"version 2 before other faults", [](records::CatalogEntry& e) { e.version = 2, e.publisher_sequence = 0; },
       "invalid protocol object: unsupported version 2"},
      {"another publisher id", [](records::CatalogEntry& e) { e.publisher_id = filled(0x01); }, kGeneric},
      {"untrimmed publisher name", [](records::CatalogEntry& e) { e.publisher_name += " "; }, kGeneric},
      {"257-byte publisher name", [](records::CatalogEntry& e) { e.publisher_name = std::string(257, 'p'); },
       kGeneric},
      {"400-byte publisher name",
       [](records::CatalogEntry& e) {
         e.publisher_name.clear();
         for (int i = 0; i < 200; ++i) e.publisher_name += "\xc3\xa9";
       },
       kGeneric},
      {"empty comic title", [](records::CatalogEntry& e) { e.comic_title.clear(); }, kGeneric},
      {"513-byte chapter title", [](records::CatalogEntry& e) { e.chapter_title = std::string(513, 'c'); }, kGeneric},
      {"EN", [](records::CatalogEntry& e) { e.content_language = "EN"; }, kGeneric},
      {"en-US", [](records::CatalogEntry& e) { e.content_language = "en-US"; }, kGeneric},
      {"zh-hans", [](records::CatalogEntry& e) { e.content_language = "zh-hans"; }, kGeneric},
      {"blank author name", [](records::CatalogEntry& e) { e.author_name = " "; }, kGeneric},
      {"257-character author name",
       [](records::CatalogEntry& e) {
         e.author_name.emplace();
         for (int i = 0; i < 257; ++i) *e.author_name += "\xc3\xa9";
       },
       kGeneric},
      {"sequence 0", [](records::CatalogEntry& e) { e.publisher_sequence = 0; }, kGeneric},
      {"tags equal but for case", [](records::CatalogEntry& e) { e.tags = {"Ferry", "fERRY"}; }, kGeneric},
      {"tag with trailing space", [](records::CatalogEntry& e) { e.tags = {"ferry "}; }, kGeneric},
      {"65-byte tag", [](records::CatalogEntry& e) { e.tags = {std::string(65, 't')}; }, kGeneric},
      {"17 tags",
       [](records::CatalogEntry& e) {
         e.tags.clear();
         for (int i = 0; i < 17; ++i) e.tags.push_back("t" + std::to_string(i));
       },
       kGeneric},
      {"301 s ahead", [](records::CatalogEntry& e) { e.issued_at = kNow + 301; }, kGeneric},
      {"upper-case onion", [](records::CatalogEntry& e) { e.author_onion[0] = 'A'; }, kOnionError},
      {"short onion", [](records::CatalogEntry& e) { e.author_onion.erase(0, 1); }, kOnionError},
      {"generic before onion",
       [](records::CatalogEntry& e) { e.author_onion.clear(), e.publisher_sequence = 0; }, kGeneric},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no change carries over to the next.
    records::CatalogEntry entry = valid_entry(publisher_);
    c.change(entry);
    const auto checked = validate_discovery_announcement(sign(entry), kNow);
    // Stops the test here on an unexpected success, before the missing error would be read.
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error().display(), c.error) << c.what;
  }
}

TEST_F(AnnouncementValidationTest, OnlyTheRootKeyOfTheRightKindAnnounces) {
  EXPECT_EQ(validate_discovery_announcement(sign(valid_entry(publisher_), "comic-manifest"), kNow).error().display(),
            kGeneric);

  // A delegate, however authorised, is not the key whose digest is the publisher id.
  const ruded::testing::TestKey delegate = ruded::testing::test_key(0x55);
  // The signature itself is good; the refusal comes from the signer not matching the publisher id.
  const SignedAnnouncement delegated = ruded::testing::sign_with(delegate, v1::kCatalogEntryKind, valid_entry(publisher_));
  EXPECT_EQ(validate_discovery_announcement(delegated, kNow).error().display(), kGeneric);

  SignedAnnouncement tampered = sign(valid_entry(publisher_));
  // The added tag is valid in itself, so the stale signature is the only fault.
  tampered.payload.tags.push_back("added later");
  EXPECT_EQ(validate_discovery_announcement(tampered, kNow).error().display(), "signature verification failed");
  tampered = sign(valid_entry(publisher_));
  // This is the version of the envelope, not of the payload: changing it after signing fails as a
  // bad signature, while version 2 in a payload that was then signed is named in the message.
  tampered.version = 2;
  EXPECT_EQ(validate_discovery_announcement(tampered, kNow).error().display(), "signature verification failed");
  // An old announcement does not expire. The largest time also guards the 300 s allowance against
  // overflow: added to it in 64 bits, the sum would wrap to 299 and make the issue time look far
  // ahead.
  EXPECT_TRUE(validate_discovery_announcement(sign(valid_entry(publisher_)), std::numeric_limits<std::uint64_t>::max())
                  .has_value());
}

}  // namespace
}  // namespace ruded::author
