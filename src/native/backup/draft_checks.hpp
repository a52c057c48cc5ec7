// The checks of a backup's draft files: the drafts file "author-drafts.json" and the staged
// chapter pages "chapter-imports/<token>.page" its drafts name, each page named by the
// lower-case hex SHA-256 of its whole content and opening with an 8-byte big-endian size
// field of 1 to 50 MiB.
//
//   check_export_drafts             the export's rules for the stored drafts, before any page
//                                   is read; the distinct page tokens, ascending
//   validate_backup_drafts          an older single-container backup's draft files, in memory
//   validate_backup_draft_manifest  a streamed backup's draft files, extracted into a restore
//                                   directory and read back from there
//
// One draft passes when author::is_exportable_draft holds for it, the rule the draft save
// applies too. The streamed check also refuses a repeated id, and draft files that no draft
// names.
//
// Each returns the first failure's sentence (the constants below), the JSON reader's text for
// a drafts file that is no array of drafts, or the system's text for a file that cannot be
// read. Nothing is written. Synchronous: the restore-directory check runs inside the stream
// reader's blocking task.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/backup_manifest.hpp"

namespace ruded::backup {

// The export's texts, beside author::kDraftInvalid and author::kDraftsInvalidStagedPage.
inline constexpr std::string_view kExportDraftsExceedLimits = "Publisher drafts exceed the backup limits.";
inline constexpr std::string_view kExportDraftsExceedFileLimit = "Publisher drafts exceed the backup file limit.";
inline constexpr std::string_view kExportDraftManifestTooLarge =
    "The publisher draft manifest exceeds its backup size limit.";

// The import's texts.
inline constexpr std::string_view kMissingDraftManifest = "The backup is missing its publisher draft manifest.";
inline constexpr std::string_view kInvalidDraftPath = "The backup contains an invalid publisher draft path.";
inline constexpr std::string_view kInvalidStagedPage = "The backup contains an invalid staged publisher page.";
inline constexpr std::string_view kMissingStagedPage = "The backup is missing a staged publisher page.";
inline constexpr std::string_view kInvalidDraftManifest = "The backup contains an invalid publisher draft manifest.";
inline constexpr std::string_view kTooManyDrafts = "The backup contains too many publisher drafts.";
inline constexpr std::string_view kInvalidDraft = "The backup contains an invalid publisher draft.";
inline constexpr std::string_view kUnreferencedDraftFiles = "The backup contains unreferenced publisher draft files.";

using StagedPageTokens = std::set<std::string, std::less<>>;

// The backup's entry for a staged page, "chapter-imports/" + token + ".page": a key of
// the draft file maps, never opened as it stands (author::staged_page_path makes the path).
[[nodiscard]] std::string staged_page_entry(std::string_view token);
// The token of an entry "chapter-imports/<64 hex digits of either case>.page", as written;
// nullopt for any other path.
[[nodiscard]] std::optional<std::string_view> staged_page_token_of(std::string_view entry);

// Whether a staged page's bytes are those its token names: 9 to 67,108,827 bytes, a size
// field of 1 to 52,428,800, and SHA-256 in lower-case hex equal to `token`.
[[nodiscard]] bool is_valid_staged_page(std::string_view token, ByteView bytes);

// A staged page file read in blocks, never held whole: its length and SHA-256, and whether it
// passes is_valid_staged_page under `token`. It is opened without waiting on it: anything but
// a regular file (a FIFO, a device, a directory) is not read and not valid, and neither is a
// file longer than any page can be (hashing stops; `digest` then meaningless). The reads and
// the close go through `ops`. Synchronous.
struct StagedPageDigest {
  records::BackupFileDigest digest;
  bool valid = false;
};
[[nodiscard]] Result<StagedPageDigest> read_staged_page_digest(const std::filesystem::path& path,
                                                               std::string_view token,
                                                               files::FileOps& ops = files::system_file_ops());

// At most 10,000 drafts ("Publisher drafts exceed the backup limits."), each draft as above
// ("A publisher draft is invalid."), fewer than 10,000 distinct pages ("Publisher drafts
// exceed the backup file limit.").
[[nodiscard]] std::expected<StagedPageTokens, std::string> check_export_drafts(
    std::span<const author::AuthorDraft> drafts);

[[nodiscard]] std::expected<void, std::string> validate_backup_drafts(const std::map<std::string, Bytes>& draft_files);

[[nodiscard]] std::expected<void, std::string> validate_backup_draft_manifest(
    const std::filesystem::path& restore_dir, const std::map<std::string, records::BackupFileDigest>& draft_files,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::backup
