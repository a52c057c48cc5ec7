/*
 * Joins three sources into the dashboard's summaries: the stored chapter manifests, the comic
 * manifest histories and the offers in the vault. The vault is opened first, under the operation
 * lock; the rest then runs as one blocking job. That job indexes the chapter manifests by object
 * hash, because a comic manifest refers to its chapters by that hash, and walks each comic's
 * latest manifest through the index. An error at any step ends the whole listing, while a chapter
 * absent from the index is merely left out.
 */
#include "app/publishing/publication_listings.hpp"

#include <utility>

#include "app/publishing/chapter_page_storage.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/offers.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/records/canonical.hpp"
#include "native/records/cbor_decoder.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

// The name paired with each manifest is ignored: the key is the hash computed from the manifest
// itself. One manifest that cannot be hashed fails the whole index.
std::expected<ChapterManifestIndex, std::string> index_chapter_manifests(
    std::span<const std::pair<std::string, manifests::SignedChapterManifest>> stored) {
  ChapterManifestIndex index;
  for (const auto& [name, manifest] : stored) {
    auto hash = records::object_hash(manifest);
    if (!hash) return std::unexpected(hash.error().display());
    index.insert_or_assign(*hash, manifest);
  }
  return index;
}

// Has three outcomes: an error when the pages cannot be looked up, an empty optional when the hash
// is not indexed, otherwise a summary. Callers must test the expected before the optional.
std::expected<std::optional<contract::ChapterOfferSummary>, std::string> summarize_author_chapter(
    const Bytes32& chapter_manifest_hash, const ChapterManifestIndex& index, const author::AuthorVault& vault,
    std::uint64_t now, const fs::path& blob_root) {
  const auto found = index.find(chapter_manifest_hash);
  if (found == index.end()) return std::nullopt;
  const records::ChapterManifest& chapter = found->second.payload;
  contract::ChapterOfferSummary summary{.chapter_id = encoding::hex_encode(chapter.chapter_id),
                                        .title = chapter.title,
                                        .rail = "free",
                                        .payment_asset = {},
                                        .amount_minor = {}};
  // An offer still valid at `now` wins; the latest one is asked for only when there is none, so a
  // chapter whose offers have all expired still shows its last rail and price instead of "free".
  auto offer = author::find_unexpired_chapter_offer(vault, chapter.chapter_id, now);
  if (!offer) offer = author::latest_chapter_offer(vault, chapter.chapter_id);
  if (offer) {
    summary.rail = offer->payload.rail;
    summary.payment_asset = offer->payload.asset;
    summary.amount_minor = records::decimal(offer->payload.amount_minor);
  }
  auto pages = locate_chapter_pages(chapter, blob_root);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // Only the Missing result sets the flag; any other location leaves it false.
  summary.pages_missing = *pages == ChapterPages::Missing;
  return summary;
}

std::expected<std::optional<contract::AuthorComicSummary>, std::string> summarize_author_comic(
    const Bytes32& comic_id, std::span<const manifests::SignedComicManifest> history, const ChapterManifestIndex& index,
    const author::AuthorVault& vault, std::uint64_t now, const fs::path& blob_root) {
  if (history.empty()) return std::nullopt;
  // Relies on the history being ordered oldest first, so that back() is the newest manifest; the
  // emptiness check above must come before it.
  const records::ComicManifest& latest = history.back().payload;
  contract::AuthorComicSummary summary{.comic_id = encoding::hex_encode(comic_id),
                                       .title = latest.title,
                                       .summary = latest.summary,
                                       .content_language = latest.content_language,
                                       .publisher_is_author = latest.publisher_is_author,
                                       .author_name = latest.author_name,
                                       .chapters = {}};
  for (const Bytes32& hash : latest.chapter_manifests) {
    auto chapter = summarize_author_chapter(hash, index, vault, now, blob_root);
    if (!chapter) return std::unexpected(std::move(chapter.error()));
    // A hash without a stored manifest is skipped without an error. If the manifest lists three
    // hashes and the second is not indexed, the summary holds the first and third, in that order.
    if (std::optional<contract::ChapterOfferSummary>& found = *chapter; found.has_value()) {
      summary.chapters.push_back(std::move(*found));
    }
  }
  return summary;
}

async::awaitable<std::expected<std::uint64_t, std::string>> author_chapter_count(fs::path data_dir) {
  // The lambda borrows `data_dir` from the coroutine frame, which stays alive while the scan is
  // awaited.
  auto scanned = co_await files::run_blocking_io([&] { return manifests::scan_chapter_manifests(data_dir); });
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  co_return static_cast<std::uint64_t>(scanned->size());
}

async::awaitable<std::expected<std::vector<contract::AuthorComicSummary>, std::string>> author_comic_summaries(
    AuthorNetworkState& author_network, fs::path data_dir, std::string_view passphrase) {
  using Summaries = std::vector<contract::AuthorComicSummary>;
  // Declared outside the block so that the opened vault outlives the lock guard; the initial error
  // is a placeholder that the assignment below always replaces.
  std::expected<author::AuthorVault, std::string> vault = std::unexpected(std::string());
  {
    auto publisher_lock = co_await author_network.operation_lock.lock();
    // `data_dir` is not moved here because the job below still needs it. `passphrase` is only a
    // view, so the caller must keep its text alive until this await is over.
    vault = co_await open_author_vault(data_dir, passphrase);
  }
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto read = [&]() -> std::expected<Summaries, std::string> {
    auto stored = manifests::scan_chapter_manifests(data_dir);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto index = index_chapter_manifests(*stored);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto authority = manifests::publisher_authority(vault->payload);
    // Read once, so that the histories and every offer are judged against the same moment.
    auto now = clock::current_unix_seconds();
    if (!now) return std::unexpected(std::move(now.error()));
    auto histories = manifests::load_comic_manifest_history(data_dir, authority, *now);
    if (!histories) return std::unexpected(std::move(histories.error()));
    Summaries summaries;
    const fs::path blob_root = data_dir / kLocalBlobDir;
    for (const auto& [comic_id, history] : *histories) {
      auto summary = summarize_author_comic(comic_id, history, *index, *vault, *now, blob_root);
      if (!summary) return std::unexpected(std::move(summary.error()));
      if (std::optional<contract::AuthorComicSummary>& found = *summary; found.has_value()) {
        summaries.push_back(std::move(*found));
      }
    }
    return summaries;
  };
  // The job refers to `vault` and `data_dir` in this frame, so it must be awaited here and not
  // detached.
  co_return co_await files::run_blocking_io(std::move(read));
}

}  // namespace ruded::app
