#include "native/author/discovery.hpp"

#include <set>
#include <string>

#include "native/author/detail/announcement_rules.hpp"
#include "native/author/detail/clock_rules.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_authority.hpp"
#include "native/text/lower_case.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace detail {

bool is_announcement_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view trimmed = text::trim_white_space(text);
  return !trimmed.empty() && trimmed.size() == text.size() && text.size() <= max_bytes;
}

bool are_announcement_tags(std::span<const std::string> tags) {
  if (tags.size() > kMaxAnnouncementTags) return false;
  std::set<std::string, std::less<>> folded;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = text::trim_white_space(tag);
    if (trimmed.size() != tag.size()) return false;
    auto lower = text::unicode_lower_case(trimmed);
    if (!lower || lower->empty() || lower->size() > kMaxAnnouncementTagBytes) return false;
    if (!folded.insert(std::move(*lower)).second) return false;
  }
  return true;
}

bool is_content_language(std::string_view language) {
  return language == "en" || language == "vi" || language == "ja" || language == "ko" || language == "zh-Hans";
}

}  // namespace detail

bool is_invalid_short_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  return trimmed.empty() || trimmed.size() != text.size() || text::scalar_count(text) > 256;
}

Result<void> validate_discovery_announcement(const SignedAnnouncement& announcement, std::uint64_t now) {
  if (auto signature = announcement.verify_signature(); !signature) return signature;
  const records::CatalogEntry& entry = announcement.payload;
  if (auto version = identity::check_payload_version(entry.version); !version) return version;
  const bool valid =
      announcement.kind == v1::kCatalogEntryKind &&
      identity::publisher_id_of(announcement.signer_public_key) == entry.publisher_id &&
      detail::is_announcement_text(entry.publisher_name, detail::kMaxAnnouncementNameBytes) &&
      detail::is_announcement_text(entry.comic_title, detail::kMaxAnnouncementTitleBytes) &&
      detail::is_announcement_text(entry.chapter_title, detail::kMaxAnnouncementTitleBytes) &&
      detail::is_content_language(entry.content_language) &&
      (!entry.author_name || !is_invalid_short_text(*entry.author_name)) && entry.publisher_sequence != 0 &&
      detail::are_announcement_tags(entry.tags) &&
      entry.issued_at <= detail::saturating_add(now, detail::kClockToleranceSeconds);
  if (!valid) return fail_protocol(std::string(kInvalidAnnouncement));
  // The chapter link an index builds from the announcement applies this same host rule.
  return network::validate_onion_authority(entry.author_onion, network::kAuthorServicePort);
}

}  // namespace ruded::author
