// A valid signed discovery announcement of a test publisher, for the delivery tests.
#pragma once

#include <cstdint>
#include <string>

#include "native/author/discovery.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author::testing {

// Default issue time; the validation tests also use it as their current time.
inline constexpr std::uint64_t kAnnouncedAt = 1'700'000'000;
// 56 base32 characters before the suffix, the length of a v3 onion name: the 32-character alphabet
// followed by its first 24 letters.
inline const std::string kAnnouncedOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";

// The entry is signed last, once complete, so a test that changes a field afterwards must sign
// again. `author_name` is not set here.
inline SignedAnnouncement announcement_of(const ruded::testing::TestPublisher& publisher, std::string chapter_title,
                                          std::uint64_t issued_at = kAnnouncedAt) {
  using ruded::testing::filled;
  records::CatalogEntry e;
  e.publisher_id = publisher.publisher_id();
  e.publisher_name = "Harbour Press";
  e.author_onion = kAnnouncedOnion;
  e.publisher_sequence = 1;
  e.comic_id = filled(0xc0);
  e.comic_title = "Night Ferry";
  e.content_language = "ja";
  e.chapter_id = filled(0xc1);
  e.chapter_title = std::move(chapter_title);
  e.publisher_manifest_hash = filled(0xa0);
  e.comic_manifest_hash = filled(0xa1);
  e.chapter_manifest_hash = filled(0xa2);
  e.tags = {"ferry"};
  e.issued_at = issued_at;
  return ruded::testing::sign_with(publisher.root(), v1::kCatalogEntryKind, std::move(e));
}

}  // namespace ruded::author::testing
