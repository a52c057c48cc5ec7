/*
 * Turns a publisher, a comic and a chapter manifest into one signed announcement, and checks
 * announcements. Signing first proves that the manifests are authorised and belong together, then
 * copies their fields into an entry, signs it with the root secret and passes the result through
 * the same validation that stands on its own as a public function. The text, tag and language
 * rules are thus applied in one place, after signing. No state is kept between calls.
 */
#include "native/author/discovery.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "native/author/detail/announcement_rules.hpp"
#include "native/author/detail/clock_rules.hpp"
#include "native/identity/authorization.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_authority.hpp"
#include "native/text/lower_case.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace detail {

bool is_announcement_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view trimmed = text::trim_white_space(text);
  // Equal sizes are enough to show that nothing was trimmed, since trimming can only shorten the
  // text. The limit counts bytes, so a name in a script with three bytes per character reaches 256
  // bytes after 85 characters.
  return !trimmed.empty() && trimmed.size() == text.size() && text.size() <= max_bytes;
}

// An empty list passes. Tags are compared in lower case, so "Action" and "action" together are
// refused as duplicates, although each alone is fine.
bool are_announcement_tags(std::span<const std::string> tags) {
  if (tags.size() > kMaxAnnouncementTags) return false;
  std::set<std::string, std::less<>> folded;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = text::trim_white_space(tag);
    if (trimmed.size() != tag.size()) return false;
    auto lower = text::unicode_lower_case(trimmed);
    // The length is measured on the lower-cased form, because changing case can change the number
    // of bytes in UTF-8. Text that cannot be lower-cased is refused as well.
    if (!lower || lower->empty() || lower->size() > kMaxAnnouncementTagBytes) return false;
    if (!folded.insert(std::move(*lower)).second) return false;
  }
  return true;
}

// Case and subtags count: "EN" and "zh" are both refused.
bool is_content_language(std::string_view language) {
  return language == "en" || language == "vi" || language == "ja" || language == "ko" || language == "zh-Hans";
}

}  // namespace detail

// Returns true for bad text, the opposite sense of is_announcement_text. It counts characters and
// not bytes, so 256 characters of three bytes each, 768 bytes in all, are accepted here.
bool is_invalid_short_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  return trimmed.empty() || trimmed.size() != text.size() || text::scalar_count(text) > 256;
}

Result<SignedAnnouncement> sign_discovery_announcement(const AuthorVault& vault,
                                                       const manifests::SignedPublisherManifest& publisher_manifest,
                                                       const manifests::SignedComicManifest& comic_manifest,
                                                       const manifests::SignedChapterManifest& chapter_manifest,
                                                       std::vector<std::string> tags, std::uint64_t now) {
  // The hashes come first because they serve twice: to look up the manifests in the publisher's
  // and the comic's lists, and to name the exact versions in the entry.
  auto publisher_hash = records::object_hash(publisher_manifest);
  if (!publisher_hash) return fail(std::move(publisher_hash.error()));
  auto comic_hash = records::object_hash(comic_manifest);
  if (!comic_hash) return fail(std::move(comic_hash.error()));
  auto chapter_hash = records::object_hash(chapter_manifest);
  if (!chapter_hash) return fail(std::move(chapter_hash.error()));
  if (auto signature = publisher_manifest.verify_signature(); !signature) return fail(std::move(signature.error()));
  for (const std::uint16_t version :
       {publisher_manifest.payload.version, comic_manifest.payload.version, chapter_manifest.payload.version}) {
    if (auto checked = identity::check_payload_version(version); !checked) return fail(std::move(checked.error()));
  }

  const records::PublisherManifest& publisher = publisher_manifest.payload;
  const records::ComicManifest& comic = comic_manifest.payload;
  const records::ChapterManifest& chapter = chapter_manifest.payload;
  const Bytes32 root_public_key = identity::vault_root_public_key(vault.payload);
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  auto contains = [](const std::vector<Bytes32>& list, const Bytes32& hash) {
    return std::ranges::find(list, hash) != list.end();
  };
  // This trusts the publisher manifest's list before that manifest is shown to be the root's. The
  // binding check below settles that, so it must stay ahead of building and signing the entry.
  auto listed = [&](const Bytes32& hash) { return contains(publisher.authorized_objects, hash); };
  // A listed object keeps a delegate's signature valid after its delegation lapsed.
  if (auto authorized = identity::verify_authorized(comic_manifest, root_public_key, records::Capability::SignCatalog,
                                                    vault.payload.delegations, vault.payload.revocations, comic.issued_at, now,
                                                    listed(*comic_hash));
      !authorized) {
    return fail(std::move(authorized.error()));
  }
  if (auto authorized = identity::verify_authorized(chapter_manifest, root_public_key,
                                                    records::Capability::SignChapter, vault.payload.delegations,
                                                    vault.payload.revocations, chapter.issued_at, now, listed(*chapter_hash));
      !authorized) {
    return fail(std::move(authorized.error()));
  }

  // The chapter is looked up by hash in the comic manifest, not by id. Another version of the same
  // chapter, with the same id but a different hash, is refused unless the comic manifest names
  // that version too.
  const bool bound = publisher_manifest.kind == v1::kPublisherManifestKind &&
                     comic_manifest.kind == v1::kComicManifestKind &&
                     chapter_manifest.kind == v1::kChapterManifestKind &&
                     publisher_manifest.signer_public_key == root_public_key &&
                     publisher.publisher_id == publisher_id && publisher.root_public_key == root_public_key &&
                     comic.publisher_id == publisher_id && chapter.publisher_id == publisher_id &&
                     chapter.comic_id == comic.comic_id && contains(comic.chapter_manifests, *chapter_hash);
  if (!bound) return fail_protocol(std::string(kForeignAnnouncementObjects));

  records::CatalogEntry entry;
  entry.version = 1;
  entry.publisher_id = publisher_id;
  entry.publisher_name = publisher.display_name;
  entry.author_onion = publisher.author_onion;
  entry.publisher_sequence = publisher.sequence;
  entry.comic_id = comic.comic_id;
  entry.comic_title = comic.title;
  entry.content_language = comic.content_language;
  // When the publisher is the author, the display name takes precedence over the comic's own
  // author_name. Otherwise that field is passed on as it is and may be absent, which validation
  // accepts.
  entry.author_name = comic.publisher_is_author ? std::optional<std::string>(publisher.display_name) : comic.author_name;
  entry.chapter_id = chapter.chapter_id;
  entry.chapter_title = chapter.title;
  entry.publisher_manifest_hash = *publisher_hash;
  entry.comic_manifest_hash = *comic_hash;
  entry.chapter_manifest_hash = *chapter_hash;
  entry.tags = std::move(tags);
  // Since issued_at equals now, the time rule in the validation below cannot fail for an
  // announcement made here.
  entry.issued_at = now;
  auto announcement = SignedAnnouncement::sign(vault.payload.root_secret.view(), v1::kCatalogEntryKind, std::move(entry));
  if (!announcement) return fail(std::move(announcement.error()));
  // Titles, tags, language, sequence and onion host have not been checked up to this point. A
  // failure drops the signed object, so the caller receives either a valid announcement or an
  // error.
  if (auto valid = validate_discovery_announcement(*announcement, now); !valid) return fail(std::move(valid.error()));
  return announcement;
}

// Works from the announcement and the time alone, without the vault or the manifests. Success
// therefore shows that the entry is consistent with its signer's key, not that the manifests it
// names exist.
Result<void> validate_discovery_announcement(const SignedAnnouncement& announcement, std::uint64_t now) {
  if (auto signature = announcement.verify_signature(); !signature) return signature;
  const records::CatalogEntry& entry = announcement.payload;
  if (auto version = identity::check_payload_version(entry.version); !version) return version;
  // One failed condition gives the same error as another, so the text does not tell which rule was
  // broken. For the time, with now 1000 an issued_at of 1300 passes and 1301 fails; there is no
  // lower bound, so an old announcement stays valid. A missing author name is allowed, an empty
  // one is not.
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
