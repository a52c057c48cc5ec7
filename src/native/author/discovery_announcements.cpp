/*
 * Joins three sets of stored manifests into signed announcements: the publisher history supplies
 * the newest publisher manifest, the comic history supplies the chapter lists, and the scanned
 * chapter manifests are indexed by hash so that each listed hash can be resolved. Everything is
 * loaded before the first signature is made. The list is handed out only once all listed chapters
 * are signed, so a caller never gets part of it.
 */
#include "native/author/discovery_announcements.hpp"

#include <map>
#include <utility>

#include "native/manifests/manifest_files.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {

std::expected<std::vector<SignedAnnouncement>, std::string> build_discovery_announcements(
    const std::filesystem::path& data_directory, const AuthorVault& vault, std::span<const std::string> tags,
    std::uint64_t now) {
  const manifests::PublisherAuthority authority = manifests::publisher_authority(vault.payload);
  auto publishers = manifests::load_publisher_manifest_history(data_directory, authority);
  if (!publishers) return std::unexpected(std::move(publishers.error()));
  if (publishers->empty()) return std::unexpected(std::string(kStartServiceBeforeDiscovery));
  // The emptiness test above makes back() valid; the reference points into `publishers`, which
  // lives until the return.
  const manifests::SignedPublisherManifest& publisher = publishers->back();

  auto comics = manifests::load_comic_manifest_history(data_directory, authority, now);
  if (!comics) return std::unexpected(std::move(comics.error()));

  auto stored = manifests::scan_chapter_manifests(data_directory);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The values point into `stored`, so it must stay unchanged while the map is used. Comic
  // payloads name chapters by object hash, hence the key; for equal hashes emplace keeps the first
  // entry.
  std::map<Bytes32, const manifests::SignedChapterManifest*> chapters;
  for (const auto& entry : *stored) {
    auto hash = records::object_hash(entry.second);
    if (!hash) return std::unexpected(hash.error().display());
    chapters.emplace(*hash, &entry.second);
  }

  const std::vector<std::string> tag_list(tags.begin(), tags.end());
  std::vector<SignedAnnouncement> announcements;
  // The history map is ordered by comic identifier, bytewise.
  for (const auto& [comic_id, history] : *comics) {
    if (history.empty()) continue;
    const manifests::SignedComicManifest& comic = history.back();
    for (const Bytes32& chapter_hash : comic.payload.chapter_manifests) {
      const auto found = chapters.find(chapter_hash);
      if (found == chapters.end()) return std::unexpected(std::string(kMissingDiscoveryChapter));
      auto signed_announcement = sign_discovery_announcement(vault, publisher, comic, *found->second, tag_list, now);
      if (!signed_announcement) return std::unexpected(signed_announcement.error().display());
      announcements.push_back(std::move(*signed_announcement));
    }
  }
  // Two comics whose latest manifests list no chapters end here, as does having no comics.
  if (announcements.empty()) return std::unexpected(std::string(kPublishBeforeDiscovery));
  return announcements;
}

}  // namespace ruded::author
