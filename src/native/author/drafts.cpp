/*
 * Keeps the drafts file and the staged page files in step. Changes follow one path: load the whole
 * list, alter it in memory, write the whole list back, then hand the dropped page tokens and the
 * surviving drafts to the clean-up. The write comes before the clean-up, so a failed write leaves
 * the pages named by the old file in place. Nothing here guards against two changes overlapping
 * between load and write; callers must hold the locks for the whole sequence.
 */
#include "native/author/drafts.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "native/author/staged_pages.hpp"
#include "native/encoding/hex.hpp"
#include "native/error/refuse.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/files/transfer_token.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

// The checks of the draft on its own, in order.
Status check_draft(const AuthorDraft& draft) {
  // is_exportable_draft tests the identifier too, but with a general message; testing it first
  // gives the user the specific one.
  if (text::trim_white_space(draft.id).empty()) return refuse(kDraftNeedsIdentifier);
  if (!std::ranges::all_of(draft.staged_pages, encoding::is_hex64)) return refuse(kDraftInvalidStagedPage);
  if (!is_exportable_draft(draft)) return refuse(kDraftInvalid);
  return {};
}

// The staged pages the list names: each present, a regular file (what the export can read
// without waiting on it), at most the largest staged page, within 1 GiB together.
Status check_staged_pages(const fs::path& data_dir, const std::set<std::string, std::less<>>& tokens) {
  std::uint64_t total = 0;
  // The tokens are a set, so a page named by two drafts is checked and counted once.
  for (const std::string& token : tokens) {
    const auto path = staged_page_path(data_dir, token);
    if (!path) return refuse(kDraftsInvalidStagedPage);
    std::error_code error;
    const fs::file_status status = fs::status(*path, error);  // follows links; never opens the file
    if (error) return std::unexpected(NativeError::from_error_code(error).display());
    if (!fs::is_regular_file(status)) return refuse(kDraftsInvalidStagedPage);
    // Asked only after the type test, because the size of something that is not a regular file is
    // implementation-defined.
    const std::uintmax_t size = fs::file_size(*path, error);
    if (error) return std::unexpected(NativeError::from_error_code(error).display());
    if (size > kMaxStagedPageFileSize) return refuse(kDraftsInvalidStagedPage);
    // Each size is bounded before it is added and the total is tested after every addition, so the
    // sum stops just past 1 GiB and cannot wrap.
    total += size;
    if (total > kMaxDraftStagedBytes) return refuse(kDraftsStorageLimit);
  }
  return {};
}

// `text` is taken by value because as_bytes only views it: the coroutine's own copy must live
// until the write has finished.
async::awaitable<Status> write_drafts_text(fs::path data_dir, std::string text) {
  auto written = co_await files::write_state_file(data_dir / kDraftsFileName, as_bytes(text));
  if (!written) co_return std::unexpected(written.error().display());
  co_return Status{};
}

}  // namespace

async::awaitable<std::expected<std::vector<AuthorDraft>, std::string>> load_author_drafts(fs::path data_dir) {
  auto bytes = co_await files::read_optional_file(data_dir / kDraftsFileName);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  // The outer result tells of a failed read, the inner optional of an absent file. A file of zero
  // bytes has a value and goes on to the parser, which refuses it.
  if (!*bytes) co_return std::vector<AuthorDraft>();
  co_return parse_author_drafts(as_text(**bytes));
}

async::awaitable<Status> save_author_drafts(fs::path data_dir, std::vector<AuthorDraft> drafts) {
  co_return co_await write_drafts_text(std::move(data_dir), serialize_author_drafts(drafts));
}

async::awaitable<Status> save_author_draft(fs::path data_dir, AuthorDraft draft) {
  if (auto valid = check_draft(draft); !valid) co_return valid;
  // The backup export names a page by its digest in lower case; check_draft let only
  // 64-digit tokens through.
  for (std::string& token : draft.staged_pages) token = files::normalize_transfer_token(token).value_or(token);

  auto stored = co_await load_author_drafts(data_dir);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::vector<std::string> replaced_tokens;
  std::vector<AuthorDraft> drafts;
  drafts.reserve(stored->size() + 1);
  // From here on the new draft is reached as drafts.front(), as `draft` has been moved from; the
  // loop below compares identifiers with that.
  drafts.push_back(std::move(draft));
  for (AuthorDraft& other : *stored) {
    if (other.id != drafts.front().id) {
      drafts.push_back(std::move(other));
    } else {
      // A file brought in from elsewhere may hold the id more than once: every copy goes.
      std::ranges::move(other.staged_pages, std::back_inserter(replaced_tokens));
    }
  }
  // Counted after the merge: with 10,000 stored drafts, saving one of them again still gives
  // 10,000 and passes, while a new identifier gives 10,001 and is refused.
  if (drafts.size() > kMaxDrafts) co_return refuse(kDraftsFileLimit);
  std::string text = serialize_author_drafts(drafts);
  if (text.size() > kMaxDraftsFileBytes) co_return refuse(kDraftsManifestLimit);
  std::set<std::string, std::less<>> tokens;
  for (const AuthorDraft& each : drafts) tokens.insert(each.staged_pages.begin(), each.staged_pages.end());
  if (tokens.size() > kMaxDraftStagedPages) co_return refuse(kDraftsFileLimit);
  // Captures locals by reference, which holds because the coroutine awaits the check before
  // leaving their scope.
  auto check = [&]() { return check_staged_pages(data_dir, tokens); };
  if (auto pages = co_await files::run_blocking_io(std::move(check)); !pages) co_return pages;

  // All limits have been tested by now, so a refusal leaves the drafts file as it was. `data_dir`
  // is copied because the clean-up still needs it.
  if (auto written = co_await write_drafts_text(data_dir, std::move(text)); !written) co_return written;
  co_await clean_chapter_imports(data_dir, std::move(replaced_tokens), std::move(drafts));
  co_return Status{};
}

async::awaitable<Status> delete_author_draft(fs::path data_dir, std::string draft_id) {
  auto stored = co_await load_author_drafts(data_dir);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::vector<std::string> removed_tokens;
  // The predicate also empties the token list of each draft it selects, which is harmless since
  // that draft is erased. erase_if keeps the others in order.
  const std::size_t removed = std::erase_if(*stored, [&](AuthorDraft& d) {
    if (d.id != draft_id) return false;
    std::ranges::move(d.staged_pages, std::back_inserter(removed_tokens));
    return true;
  });
  if (removed == 0) co_return Status{};
  // The list is copied here, since the clean-up needs it to tell which pages are still named.
  // Removing the last draft writes an empty array and keeps the file.
  if (auto written = co_await save_author_drafts(data_dir, *stored); !written) co_return written;
  co_await clean_chapter_imports(data_dir, std::move(removed_tokens), std::move(*stored));
  co_return Status{};
}

async::awaitable<Status> discard_staged_chapter_pages(fs::path data_dir, std::vector<std::string> tokens) {
  // A failed load ends the discard before any deletion, because without the list there is no
  // telling which pages are still in use.
  auto stored = co_await load_author_drafts(data_dir);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_await clean_chapter_imports(data_dir, std::move(tokens), std::move(*stored));
  co_return Status{};
}

}  // namespace ruded::author
