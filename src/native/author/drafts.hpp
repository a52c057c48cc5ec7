// The author's drafts: every chapter in preparation (story details, chapter title, access
// terms, staged page tokens) is one AuthorDraft, and all of them live in one file,
// "author-drafts.json" in the application data directory: a compact JSON array, most
// recently saved first, each object with its fourteen keys in their fixed order.
//
// Reading is strict: one array of drafts and nothing after it but white space; a missing
// required key, a repeated key, a value of the wrong type (null included), a negative or
// fractional number fails the whole load with the JSON reader's message, which names the
// key and gives the line and column. Unknown keys are skipped (and dropped by the next
// save). No other check is made on reading.
//
// save_author_draft and delete_author_draft are the bodies of the draft commands: their
// callers hold `publication_lock` and `publisher_lock` from before the load until the
// staged-page clean-up has finished. Coroutines on the Runtime; the file work runs on its
// blocking pool. Failures are user-facing sentences or the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/author/author_draft.hpp"

namespace ruded::author {

inline constexpr std::string_view kDraftsFileName = "author-drafts.json";
inline constexpr std::size_t kMaxDrafts = 10'000;
inline constexpr std::size_t kMaxDraftsFileBytes = 16 * 1024 * 1024;  // 16,777,216
inline constexpr std::size_t kMaxDraftStagedPages = 9'999;             // distinct tokens of all drafts
inline constexpr std::uint64_t kMaxDraftStagedBytes = 1024ull * 1024 * 1024;  // 1 GiB
// What the backup export accepts of one draft.
inline constexpr std::size_t kMaxPagesPerDraft = 500;
inline constexpr std::size_t kMaxAmountDigits = 78;

inline constexpr std::string_view kDraftNeedsIdentifier = "A draft requires an identifier.";
inline constexpr std::string_view kDraftInvalidStagedPage = "A draft contains an invalid staged page.";
inline constexpr std::string_view kDraftInvalid = "A publisher draft is invalid.";
inline constexpr std::string_view kDraftsFileLimit = "Publisher drafts exceed the storage file limit.";
inline constexpr std::string_view kDraftsManifestLimit = "The publisher draft manifest exceeds its storage limit.";
inline constexpr std::string_view kDraftsInvalidStagedPage = "A publisher draft contains an invalid staged page.";
inline constexpr std::string_view kDraftsStorageLimit = "Publisher drafts exceed the 1 GiB backup storage limit.";

// What a stored draft must meet so that the backup export takes it and a restore accepts it
// (or one saved draft would block every backup): an id that is not blank once Unicode white
// space is trimmed, at most 500 staged pages, an access rail of "", "free", "paid", "test",
// "evm-erc20" or "sei-native" (exactly), an amount that is empty or at most 78 ASCII digits.
// The save, the export and the import all ask this.
[[nodiscard]] bool is_exportable_draft(const AuthorDraft& draft);

// The compact JSON text of the drafts file.
[[nodiscard]] std::string serialize_author_drafts(std::span<const AuthorDraft> drafts);
// The drafts of a drafts file's text, in file order, or the reader's message.
[[nodiscard]] std::expected<std::vector<AuthorDraft>, std::string> parse_author_drafts(std::string_view text);

// The stored drafts; no file is no drafts (a zero-byte file is an error).
[[nodiscard]] async::awaitable<std::expected<std::vector<AuthorDraft>, std::string>> load_author_drafts(
    std::filesystem::path data_dir);
// Replaces the drafts file through the state-file writer; creates no directory, checks no
// limit.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> save_author_drafts(std::filesystem::path data_dir,
                                                                                    std::vector<AuthorDraft> drafts);

// Inserts or replaces one draft, checking in order: an identifier with a non-white-space
// character, staged page tokens of 64 hex digits, what the backup export accepts of a draft
// (is_exportable_draft; kDraftInvalid); then loads the drafts, puts this one at the front
// in place of every draft with its id, and checks the list: 10,000 drafts, 16 MiB of JSON,
// 9,999 distinct staged pages, each page's file present, a regular file (links followed;
// a directory or FIFO is kDraftsInvalidStagedPage) and no larger than a staged page can be,
// 1 GiB of pages in all. The draft's tokens are stored in lower case. After the write, the
// staged pages of every replaced draft that no draft names any more are deleted.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> save_author_draft(std::filesystem::path data_dir,
                                                                                   AuthorDraft draft);

// Removes every draft with the id (the others keep their order) and deletes the staged
// pages of the removed ones that no remaining draft names; an unknown id changes nothing.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> delete_author_draft(std::filesystem::path data_dir,
                                                                                     std::string draft_id);

// Deletes the staged pages of `tokens` that no stored draft names.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_staged_chapter_pages(
    std::filesystem::path data_dir, std::vector<std::string> tokens);

}  // namespace ruded::author
