/*
 * Decides whether drafts and the staged pages they name belong together, before an export and
 * after an import. Each check gathers the distinct page tokens of all drafts into one set. The
 * import checks then compare that set with the backup's files in both directions: a named page
 * must be present, and a present page must be named. One import check holds all files in memory,
 * while the other reads pages back from the restore directory in blocks and compares them with the
 * recorded digests.
 */
#include "native/backup/draft_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/error/refuse.hpp"
#include "native/files/optional_file.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

using author::AuthorDraft;
using Text = std::unexpected<std::string>;

constexpr std::string_view kChapterImportsPrefix = "chapter-imports/";

// Reads eight bytes without a length check, so callers must make sure they are there. Seven bytes
// of 00 and 01 in sixth-to-last order aside, 00 00 00 00 00 00 01 00 gives 256.
std::uint64_t size_field(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::expected<std::vector<AuthorDraft>, std::string> parse_drafts(ByteView bytes) {
  return author::parse_author_drafts(as_text(bytes));
}

}  // namespace

// The exact length, 16 + 64 + 5 = 85 characters, leaves no room for further directories or a
// longer name. The result is a view into `entry` and lives no longer than it. Letter case is kept,
// so an upper-case token passes here but fails a later comparison with a lower-case hash.
std::optional<std::string_view> staged_page_token_of(std::string_view entry) {
  if (entry.size() != kChapterImportsPrefix.size() + 64 + author::kStagedPageSuffix.size()) return std::nullopt;
  if (!entry.starts_with(kChapterImportsPrefix) || !entry.ends_with(author::kStagedPageSuffix)) return std::nullopt;
  const std::string_view token = entry.substr(kChapterImportsPrefix.size(), 64);
  if (!encoding::is_hex64(token)) return std::nullopt;
  return token;
}

std::string staged_page_entry(std::string_view token) {
  std::string path(kChapterImportsPrefix);
  path.append(token).append(author::kStagedPageSuffix);
  return path;
}

namespace {

// The page rules on what is known of the whole file; `head` holds its first bytes.
bool staged_page_fields_valid(std::string_view token, std::uint64_t size, ByteView head, const Bytes32& hash) {
  // Comes before the size field is read: for a file shorter than the prefix, `head` would be
  // partly filler zeros and not file content.
  if (size < author::kMinStagedPageFileSize || size > author::kMaxStagedPageFileSize) return false;
  const std::uint64_t source = size_field(head);
  if (source < 1 || source > author::kMaxStagedSourceSize) return false;
  return encoding::hex_encode(hash) == token;
}

}  // namespace

bool is_valid_staged_page(std::string_view token, ByteView bytes) {
  // Repeats the size rule of the helper because the hash in the call below is computed before the
  // helper runs; an oversized page is turned away without being hashed.
  if (bytes.size() < author::kMinStagedPageFileSize || bytes.size() > author::kMaxStagedPageFileSize) return false;
  return staged_page_fields_valid(token, bytes.size(), bytes, crypto::sha256(bytes));
}

// Keeps two outcomes apart: a failed open, read or close is an error, while a file that breaks the
// page rules is a normal result with `valid` false.
Result<StagedPageDigest> read_staged_page_digest(const fs::path& path, std::string_view token, files::FileOps& ops) {
  auto opened = author::open_staged_page(path);
  if (!opened) return fail(opened.error());
  if (!*opened) return StagedPageDigest{};
  const int fd = **opened;
  files::FileCloser closer(ops, fd);
  std::vector<std::uint8_t> block(kStreamCopyBytes);
  std::array<std::uint8_t, author::kStagedPagePrefixSize> head{};
  crypto::Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    auto n = ops.read(fd, block);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const ByteView piece(block.data(), *n);
    // A read may return fewer bytes than the prefix needs, so the head is filled across reads. If
    // the first gives 3 bytes, they fill positions 0 to 2 and the next read continues at 3.
    if (size < head.size()) {
      const std::size_t count = std::min<std::size_t>(head.size() - size, piece.size());
      std::copy_n(piece.begin(), count, head.begin() + static_cast<std::ptrdiff_t>(size));
    }
    size += *n;
    // Tested after every block and before hashing it, so a file of any length is read at most one
    // block past the limit.
    if (size > author::kMaxStagedPageFileSize) return StagedPageDigest{};
    sha.update(piece);
  }
  if (auto closed = closer.close(); !closed) return fail(closed.error());
  StagedPageDigest page;
  page.digest = records::BackupFileDigest{size, sha.finish()};
  page.valid = staged_page_fields_valid(token, size, head, page.digest.hash);
  return page;
}

std::expected<StagedPageTokens, std::string> check_export_drafts(std::span<const AuthorDraft> drafts) {
  if (drafts.size() > author::kMaxDrafts) return refuse(kExportDraftsExceedLimits);
  StagedPageTokens tokens;
  for (const AuthorDraft& draft : drafts) {
    if (!author::is_exportable_draft(draft)) return refuse(author::kDraftInvalid);
    // The set merges repeats, so a page shared by two drafts counts once towards the limit below,
    // which can therefore be tested only after the last draft.
    tokens.insert(draft.staged_pages.begin(), draft.staged_pages.end());
  }
  if (tokens.size() > author::kMaxDraftStagedPages) return refuse(kExportDraftsExceedFileLimit);
  return tokens;
}

// A backup without any draft files is valid; once there is one, the drafts file has to be there as
// well.
std::expected<void, std::string> validate_backup_drafts(const std::map<std::string, Bytes>& draft_files) {
  if (draft_files.empty()) return {};
  const auto manifest = draft_files.find(std::string(author::kDraftsFileName));
  if (manifest == draft_files.end()) return refuse(kMissingDraftManifest);
  auto drafts = parse_drafts(manifest->second);
  if (!drafts) return Text(std::move(drafts.error()));
  StagedPageTokens referenced;
  for (const AuthorDraft& draft : *drafts) referenced.insert(draft.staged_pages.begin(), draft.staged_pages.end());

  for (const auto& [path, bytes] : draft_files) {
    if (path == author::kDraftsFileName) continue;
    // Splits two errors: a path of the wrong shape is an invalid path, while
    // "chapter-imports/x.page" has the right shape and is refused below as an invalid page.
    if (path.size() < kChapterImportsPrefix.size() + author::kStagedPageSuffix.size() ||
        !path.starts_with(kChapterImportsPrefix) || !path.ends_with(author::kStagedPageSuffix)) {
      return refuse(kInvalidDraftPath);
    }
    const auto token = staged_page_token_of(path);
    if (!token || !referenced.contains(*token) || encoding::hex_encode(crypto::sha256(bytes)) != *token) {
      return refuse(kInvalidStagedPage);
    }
  }
  if (manifest->second.size() > author::kMaxDraftsFileBytes) return refuse(kExportDraftsExceedLimits);
  // The loop above showed that each page present is named by a draft; this one shows that each
  // page named is present.
  for (const std::string& token : referenced) {
    if (!draft_files.contains(staged_page_entry(token))) return refuse(kMissingStagedPage);
  }
  return {};
}

std::expected<void, std::string> validate_backup_draft_manifest(
    const fs::path& restore_dir, const std::map<std::string, records::BackupFileDigest>& draft_files,
    files::FileOps& ops) {
  if (draft_files.empty()) return {};
  const auto manifest = draft_files.find(std::string(author::kDraftsFileName));
  if (manifest == draft_files.end()) return refuse(kMissingDraftManifest);
  auto bytes = files::read_existing_file(ops, restore_dir / author::kDraftsFileName);
  if (!bytes) return Text(bytes.error().display());
  // The bytes on disk must match the size and hash the backup recorded for them before any of
  // their content is parsed.
  if (bytes->size() != manifest->second.size || crypto::sha256(*bytes) != manifest->second.hash) {
    return refuse(kInvalidDraftManifest);
  }
  auto drafts = parse_drafts(*bytes);
  if (!drafts) return Text(std::move(drafts.error()));
  bytes->clear();
  if (drafts->size() > author::kMaxDrafts) return refuse(kTooManyDrafts);

  StagedPageTokens referenced;
  // Holds views into the ids inside `drafts`, which must stay alive and unchanged while this set
  // is in use.
  std::set<std::string_view> ids;
  for (const AuthorDraft& draft : *drafts) {
    // insert().second is false when the id is already in the set, which is how a repeated id is
    // caught.
    if (!author::is_exportable_draft(draft) || !ids.insert(draft.id).second) return refuse(kInvalidDraft);
    referenced.insert(draft.staged_pages.begin(), draft.staged_pages.end());
  }

  for (const std::string& token : referenced) {
    // Two names for one page: this path locates it on disk, and staged_page_entry gives its key in
    // `draft_files`.
    const auto path = author::staged_page_path(restore_dir, token);
    if (!path || !encoding::is_lower_hex64(token)) return refuse(kInvalidStagedPage);
    const auto entry = draft_files.find(staged_page_entry(token));
    if (entry == draft_files.end()) return refuse(kMissingStagedPage);
    auto page = read_staged_page_digest(*path, token, ops);
    if (!page) return Text(page.error().display());
    // `valid` ties the content to its token, and the digest comparison ties it to the backup's own
    // record; both must hold.
    if (!page->valid || page->digest.size != entry->second.size || page->digest.hash != entry->second.hash) {
      return refuse(kInvalidStagedPage);
    }
  }
  // By now each token has its own entry, and the drafts file is one more, so equal counts rule out
  // extras without another loop: 3 pages need exactly 4 entries.
  if (draft_files.size() != referenced.size() + 1) return refuse(kUnreferencedDraftFiles);
  return {};
}

}  // namespace ruded::backup
