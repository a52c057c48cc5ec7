/*
 * Builds the export's file lists as maps from relative path to size and SHA-256; the bytes of a
 * file are dropped once it is checked and hashed. For objects, directory listings supply the
 * candidates, and each accepted file adds to one shared authority record that the signer rule
 * judges at the end. For drafts, the stored drafts supply page tokens, which lead to the page
 * files. Both collectors stop at the first failure and return no partial map.
 */
#include "native/backup/namespace_collection.hpp"

#include <system_error>
#include <utility>

#include "native/backup/backup_limits.hpp"
#include "native/backup/draft_checks.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/crypto/sha256.hpp"
#include "native/error/refuse.hpp"
#include "native/files/optional_file.hpp"
#include "native/numeric/saturating.hpp"
#include "native/text/unicode.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

// Gives directory errors the same display text as file errors; being an unexpected value, it can
// be returned directly from functions with different result types.
Text system_text(const std::error_code& error) { return Text(NativeError::from_error_code(error).display()); }

// The listed files of one object directory that may be objects, in listing order.
std::expected<std::vector<std::string>, std::string> object_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return system_text(error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // The link itself is examined, not its target, so a symlink to a regular file is skipped too.
    const fs::file_status status = it->symlink_status(error);
    if (error) return system_text(error);
    // Only regular files can be objects; reading a pipe or device would never end.
    if (status.type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !is_object_file_name(name)) continue;
    names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop normally;
  // without this check a partial listing would pass for a complete one.
  if (error) return system_text(error);
  return names;
}

}  // namespace

std::expected<CollectedObjects, std::string> collect_namespace_objects(const fs::path& data_dir,
                                                                       const Bytes32& publisher_id,
                                                                       const Bytes32& root_key, files::FileOps& ops) {
  CollectedObjects collected;
  std::uint64_t total = 0;
  for (const std::string_view directory : kObjectDirectories) {
    const fs::path dir = data_dir / directory;
    auto exists = files::path_exists(dir);
    if (!exists) return Text(exists.error().display());
    // A missing directory just means there are no objects of that kind.
    if (!*exists) continue;
    auto names = object_file_names(dir);
    if (!names) return Text(std::move(names.error()));
    for (const std::string& name : *names) {
      std::string relative = std::string(directory) + "/" + name;
      // Refused before it is read: a huge file must not be loaded to learn that.
      if (auto size = ops.size(dir / name); size && *size > kMaxObjectFileBytes) {
        return Text("Namespace file " + relative + " is too large.");
      }
      auto bytes = files::read_existing_file(ops, dir / name);
      if (!bytes) return Text(bytes.error().display());
      // Checked again on the bytes actually read: the size query may have failed, which is not an
      // error above, or the file may have grown since.
      if (bytes->size() > kMaxObjectFileBytes) return Text("Namespace file " + relative + " is too large.");
      auto checked = check_backup_object(relative, *bytes);
      if (!checked) return Text(std::move(checked.error()));
      // This comes after the object check, so a malformed file stops the export whoever it belongs
      // to. A skipped file counts towards no limit and adds no delegation or signer.
      if (checked->publisher_id != publisher_id) continue;  // not this publisher's: not exported
      if (auto authorized = check_namespace_authorizations(*checked, root_key, collected.authority); !authorized) {
        return Text(std::move(authorized.error()));
      }
      total = numeric::saturating_add(total, bytes->size());
      // The total already includes this file but the map does not, hence > for bytes and >= for
      // the count: with kMaxBackupFiles entries held, one more is refused. The saturating sum
      // cannot wrap back below the limit.
      if (total > kMaxBackupSectionBytes || collected.public_files.size() >= kMaxBackupFiles) {
        return refuse(kNamespaceExceedsLimits);
      }
      collected.public_files.insert_or_assign(std::move(relative),
                                              records::BackupFileDigest{bytes->size(), crypto::sha256(*bytes)});
    }
  }
  if (auto signers = authorize_manifest_signers(collected.authority, root_key); !signers) {
    return Text(std::move(signers.error()));
  }
  return collected;
}

std::expected<BackupFileMap, std::string> collect_draft_files(const fs::path& data_dir,
                                                              std::span<const author::AuthorDraft> drafts,
                                                              files::FileOps& ops) {
  BackupFileMap draft_files;
  if (drafts.empty()) return draft_files;
  if (drafts.size() > author::kMaxDrafts) return refuse(kExportDraftsExceedLimits);
  {
    auto manifest = files::read_existing_file(ops, data_dir / author::kDraftsFileName);
    if (!manifest) return Text(manifest.error().display());
    if (manifest->size() > author::kMaxDraftsFileBytes) return refuse(kExportDraftManifestTooLarge);
    // Hashes the file as it is on disk now, while the pages below come from `drafts`; the caller
    // must pass drafts that match that file.
    draft_files.emplace(std::string(author::kDraftsFileName), records::BackupFileDigest{manifest->size(), crypto::sha256(*manifest)});
  }
  auto tokens = check_export_drafts(drafts);
  if (!tokens) return Text(std::move(tokens.error()));
  std::uint64_t total = 0;
  for (const std::string& token : *tokens) {
    const auto path = author::staged_page_path(data_dir, token);
    if (!path) return refuse(author::kDraftsInvalidStagedPage);
    // Two outcomes are kept apart: a page that cannot be read gives the system's text, one that
    // was read but fails its token check gives the invalid page text.
    auto page = read_staged_page_digest(*path, token, ops);
    if (!page) return Text(page.error().display());
    if (!page->valid) return refuse(author::kDraftsInvalidStagedPage);
    total = numeric::saturating_add(total, page->digest.size);
    // Only pages count here, not the drafts file; a total of exactly kMaxDraftStagedBytes still
    // passes.
    if (total > author::kMaxDraftStagedBytes) return refuse(kExportDraftsExceedLimits);
    draft_files.emplace(staged_page_entry(token), page->digest);
  }
  return draft_files;
}

}  // namespace ruded::backup
