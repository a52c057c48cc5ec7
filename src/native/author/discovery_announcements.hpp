// A publisher's discovery announcements, built from its stored manifests: one signed
// announcement for every chapter that the latest manifest of each comic lists, comics in
// ascending bytewise order of their identifier, chapters in list order. All of one build
// share the newest publisher manifest, the tags and `now` as issued_at.
//
// Blocking (manifest files and signing): run it on the blocking pool. The vault and the
// files are only read; a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/author/author_vault.hpp"
#include "native/author/discovery.hpp"

namespace ruded::author {

inline constexpr std::string_view kStartServiceBeforeDiscovery =
    "Start the Author service before announcing to discovery.";
inline constexpr std::string_view kMissingDiscoveryChapter = "A discovery comic references a missing chapter.";
inline constexpr std::string_view kPublishBeforeDiscovery =
    "Publish at least one chapter before announcing to discovery.";

// The first failure ends the build with its text: no publisher manifest
// (kStartServiceBeforeDiscovery), the history loaders' own texts, a listed chapter manifest
// that is not stored (kMissingDiscoveryChapter), a signing failure's display text, nothing
// to announce (kPublishBeforeDiscovery).
[[nodiscard]] std::expected<std::vector<SignedAnnouncement>, std::string> build_discovery_announcements(
    const std::filesystem::path& data_directory, const AuthorVault& vault, std::span<const std::string> tags,
    std::uint64_t now);

}  // namespace ruded::author
