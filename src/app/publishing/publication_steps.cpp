/*
 * Shared steps that take a publication from a locked vault to files on disk. The unlocked vault
 * supplies the authority by which a chapter's stored manifest and its comic's history are looked
 * up, and later the state that is sealed again beside the new manifests. Scanning, unlocking and
 * sealing go through run_blocking_io. No lock is taken here: publish_chapter holds its publication
 * lock across the whole sequence, and the operation lock as well by the time it commits.
 */
#include "app/publishing/publication_steps.hpp"

#include <algorithm>
#include <utility>

#include "app/errors/error_texts.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"
#include "native/vault/author_vault_file.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

async::awaitable<std::expected<author::AuthorVault, std::string>> unlock_publication_vault(
    fs::path data_dir, std::string_view passphrase) {
  auto file = co_await files::read_optional_state_file(data_dir / kAuthorVaultFileName, files::kVaultFileReadLimit);
  // The outer test is a failed read, the inner one a missing file; both give the same text.
  if (!file || !*file) co_return std::unexpected(std::string(kCreateOrUnlockPublisherFirst));
  // The file is captured by reference, which holds because this coroutine's frame keeps it until
  // the awaited work ends. The passphrase is only a view, so the caller's buffer must last as
  // long.
  auto unlock = [&file, passphrase]() -> Result<author::AuthorVault> {
    return vault::unlock_author_vault(**file, passphrase, payment::free_rail());
  };
  co_return err_publisher_passphrase_incorrect(co_await files::run_blocking_io(std::move(unlock)));
}

async::awaitable<std::expected<std::optional<StoredChapter>, std::string>> find_stored_chapter(
    fs::path data_dir, const author::AuthorVault& vault, Bytes32 chapter_id) {
  using Found = std::optional<StoredChapter>;
  using Text = std::unexpected<std::string>;
  co_return co_await files::run_blocking_io([&]() -> std::expected<Found, std::string> {
    auto stored = manifests::scan_chapter_manifests(data_dir);
    if (!stored) return Text(std::move(stored.error()));
    // Matches on the chapter ID inside the payload, not on the entry's key; if several manifests
    // carry that ID, the first in iteration order is taken.
    const auto chapter =
        std::ranges::find_if(*stored, [&](const auto& entry) { return entry.second.payload.chapter_id == chapter_id; });
    if (chapter == stored->end()) return Found();
    // Hashed before the manifest is moved into the result below.
    auto hash = records::object_hash(chapter->second);
    if (!hash) return Text(hash.error().display());
    auto histories = manifests::load_comic_manifest_history(data_dir, manifests::publisher_authority(vault.payload));
    if (!histories) return Text(std::move(histories.error()));
    StoredChapter found{std::move(chapter->second), *hash, std::nullopt};
    const auto history = histories->find(found.chapter.payload.comic_id);
    // Only the last manifest of the history counts. If an older one lists the chapter and the last
    // does not, comic_hash stays empty and publish_chapter treats the chapter as unlisted.
    if (history != histories->end() && !history->second.empty() &&
        std::ranges::find(history->second.back().payload.chapter_manifests, *hash) !=
            history->second.back().payload.chapter_manifests.end()) {
      auto comic_hash = records::object_hash(history->second.back());
      if (!comic_hash) return Text(comic_hash.error().display());
      found.comic_hash = *comic_hash;
    }
    return Found(std::move(found));
  });
}

std::expected<void, std::string> check_story_description(std::string_view summary) {
  // Exactly 1200 passes and 1201 fails, whatever the byte length: 1200 three-byte characters are
  // 3600 bytes and still fit.
  if (text::scalar_count(summary) > kMaxStoryDescriptionChars) {
    return std::unexpected(std::string(kStoryDescriptionTooLong));
  }
  return {};
}

async::awaitable<std::expected<void, std::string>> commit_publication_files(
    fs::path data_dir, std::string_view passphrase, const author::AuthorVault& vault,
    std::vector<std::string_view> directories, std::vector<files::StateFileEntry> manifest_files, files::FileOps& ops) {
  // Done before sealing and writing, so a failure here leaves the stored vault as it was, though
  // directories already made remain.
  for (std::string_view directory : directories) {
    if (auto made = co_await files::create_directories(data_dir / directory, ops); !made) {
      co_return std::unexpected(made.error().display());
    }
  }
  auto seal = [&vault, passphrase]() { return vault::seal_vault(vault, passphrase); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return std::unexpected(sealed.error().display());
  std::vector<files::StateFileEntry> entries;
  entries.reserve(manifest_files.size() + 1);
  // The vault goes first because an interrupted write may then leave a chapter key without its
  // manifest, which publish_chapter can resume, rather than a manifest whose key was never saved.
  entries.push_back({data_dir / kAuthorVaultFileName, std::move(*sealed)});
  for (auto& entry : manifest_files) entries.push_back(std::move(entry));
  if (auto written = co_await files::write_state_files(std::move(entries), ops); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

author::ComicManifestInput story_manifest_input(const Bytes32& comic_id, std::string title, std::string_view summary,
                                                std::string_view content_language, bool publisher_is_author,
                                                std::string_view author_name, manifests::ComicManifestHead head,
                                                std::uint64_t issued_at) {
  // The title is taken as given, so callers trim it first, and the head's chapter list must
  // already include the new chapter's hash. A blank author name becomes an empty string, not an
  // absent one, when the publisher is not the author.
  return author::ComicManifestInput{
      .comic_id = comic_id,
      .title = std::move(title),
      .summary = std::string(text::trim_white_space(summary)),
      .content_language = std::string(text::trim_white_space(content_language)),
      .publisher_is_author = publisher_is_author,
      .author_name = publisher_is_author ? std::nullopt
                                         : std::optional<std::string>(std::string(text::trim_white_space(author_name))),
      .chapter_manifests = std::move(head.chapter_manifests),
      .sequence = head.sequence,
      .previous = head.previous,
      .issued_at = issued_at,
  };
}

}  // namespace ruded::app
