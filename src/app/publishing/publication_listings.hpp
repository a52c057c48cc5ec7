// The dashboard's views of what the publisher has published, read afresh from the manifest
// directories on every call:
//
//   author_chapter_count    the number of stored chapter manifests ("manifests")
//   author_comic_summaries  one summary per comic with a stored comic manifest history, in
//                           ascending order of comic id, from the latest manifest of each;
//                           its chapters in that manifest's order, each with the offer the
//                           vault holds for it (the unexpired one that expires last, else the
//                           one issued last; "free" and empty texts without any) and whether
//                           its pages are missing (locate_chapter_pages: one status call per
//                           page of the local blob directory, no network)
//
// Neither takes the publication lock or refuses while the Author Onion Service runs. The
// summaries hold the publisher operation lock only while the vault is opened: opening a vault
// that has no payment wallet yet writes it back, and that write must not land between a
// publication's read and its commit (the chapter keys it adds would be lost). Coroutines on
// the Runtime; the file work runs on its blocking pool. Failures are the loaders' texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/publishing/publishing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/manifests/manifest_history.hpp"

namespace ruded::app {

// Object hash -> stored chapter manifest; a later manifest of the same hash replaces an
// earlier one.
using ChapterManifestIndex = std::map<Bytes32, manifests::SignedChapterManifest>;

[[nodiscard]] std::expected<ChapterManifestIndex, std::string> index_chapter_manifests(
    std::span<const std::pair<std::string, manifests::SignedChapterManifest>> stored);

// Nothing when the index lacks the hash. `blob_root` is the local blob directory; blocking
// (the pages' status calls), failing with the system's text.
[[nodiscard]] std::expected<std::optional<contract::ChapterOfferSummary>, std::string> summarize_author_chapter(
    const Bytes32& chapter_manifest_hash, const ChapterManifestIndex& index, const author::AuthorVault& vault,
    std::uint64_t now, const std::filesystem::path& blob_root);

// Nothing for an empty history. Blocking, as summarize_author_chapter.
[[nodiscard]] std::expected<std::optional<contract::AuthorComicSummary>, std::string> summarize_author_comic(
    const Bytes32& comic_id, std::span<const manifests::SignedComicManifest> history, const ChapterManifestIndex& index,
    const author::AuthorVault& vault, std::uint64_t now, const std::filesystem::path& blob_root);

[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> author_chapter_count(
    std::filesystem::path data_dir);

[[nodiscard]] async::awaitable<std::expected<std::vector<contract::AuthorComicSummary>, std::string>>
author_comic_summaries(AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string_view passphrase);

}  // namespace ruded::app
