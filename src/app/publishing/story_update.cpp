/*
 * Turns edited story texts into a signed comic manifest and commits it. Data runs from the decoded
 * arguments through the unlocked vault, the stored manifest history and the clock into one
 * manifest input, which is signed, checked against the catalog limit, hashed and encoded. Each
 * step returns its error text at once, and the commit comes last, so a refusal on the way leaves
 * no new manifest behind.
 */
#include "app/publishing/story_update.hpp"

#include <algorithm>
#include <utility>

#include "app/publishing/publication_steps.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "native/author/catalog_gate.hpp"
#include "native/author/publication.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

}  // namespace

async::awaitable<std::expected<void, std::string>> update_author_story(ContentStorageState& content_storage,
                                                                       AuthorNetworkState& author_network,
                                                                       fs::path data_dir,
                                                                       commands::UpdateAuthorStory::Args update,
                                                                       files::FileOps& ops, clock::UnixClock clock) {
  // This view points into `update`, which the coroutine frame owns, so it stays valid across the
  // suspensions up to the commit, which needs the passphrase again.
  const std::string_view passphrase = update.passphrase.view();
  // Same order as in discard_staged_chapter_pages: publication lock first, operation lock second.
  // Taking them the other way round here could deadlock the two.
  auto publication_lock = co_await content_storage.publication_lock->lock();
  auto publisher_lock = co_await require_author_service_stopped(author_network);
  if (!publisher_lock) co_return Text(std::move(publisher_lock.error()));
  const std::string title(text::trim_white_space(update.comic_title));
  if (title.empty()) co_return Text(std::string(kEnterStoryTitle));
  if (auto checked = check_story_description(update.comic_summary); !checked) co_return Text(checked.error());

  auto vault = co_await unlock_publication_vault(data_dir, passphrase);
  if (!vault) co_return Text(std::move(vault.error()));
  auto comic_id = encoding::parse_hex32(update.story_id, "story ID");
  if (!comic_id) co_return Text(std::move(comic_id.error()));
  // The vault must be open by now, since its payload gives the publisher authority whose history
  // is searched. Capturing by reference is fine because the frame waits for the blocking call to
  // end.
  auto head = co_await files::run_blocking_io([&] {
    return manifests::next_manifest_sequence(data_dir, manifests::publisher_authority(vault->payload), *comic_id);
  });
  if (!head) co_return Text(std::move(head.error()));
  if (head->chapter_manifests.empty()) co_return Text(std::string(kStoryNotPublished));
  auto now = clock::read_clock(clock);
  if (!now) co_return Text(std::move(now.error()));

  // `head` is moved from here, so its chapter list must be checked earlier. The title goes in
  // trimmed ("  Dawn " becomes "Dawn"), the summary as given.
  const auto input = story_manifest_input(*comic_id, title, update.comic_summary, update.content_language,
                                          update.publisher_is_author, update.author_name, std::move(*head), *now);
  auto comic = author::sign_comic_manifest(*vault, input);
  if (!comic) co_return Text(comic.error().display());

  auto stored = co_await files::run_blocking_io([&] { return manifests::scan_chapter_manifests(data_dir); });
  if (!stored) co_return Text(std::move(stored.error()));
  // One chapter of this story is enough: the first match stands beside the new manifest in the
  // limit check.
  const auto chapter =
      std::ranges::find_if(*stored, [&](const auto& entry) { return entry.second.payload.comic_id == *comic_id; });
  if (chapter == stored->end()) co_return Text(std::string(kStoryWithoutLocalChapter));
  if (auto fits = co_await author::check_catalog_transport_limit(data_dir, *vault, chapter->second, *comic); !fits) {
    co_return Text(std::move(fits.error()));
  }

  // The file is named by the manifest's hash, so changed contents get a new name instead of
  // overwriting the earlier version.
  auto hash = records::object_hash(*comic);
  if (!hash) co_return Text(hash.error().display());
  auto bytes = records::to_canonical_cbor(*comic);
  if (!bytes) co_return Text(bytes.error().display());
  std::vector<files::StateFileEntry> written;
  written.push_back(
      {data_dir / manifests::kComicManifestDir / manifests::manifest_file_name(*hash), std::move(*bytes)});
  std::vector<std::string_view> directories(1, manifests::kComicManifestDir);
  co_return co_await commit_publication_files(data_dir, passphrase, *vault, std::move(directories), std::move(written),
                                              ops);
}

}  // namespace ruded::app
