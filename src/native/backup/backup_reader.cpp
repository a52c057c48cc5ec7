/*
 * Turns a sealed backup file into a checked restore directory and an opened author vault. The
 * outermost function opens the stream and passes its manifest and the remaining plaintext inward,
 * where the limits, the extraction and the content checks follow. The result is filled in place,
 * so a failure at any stage still knows which directory to remove. The end of the sealed stream is
 * confirmed last, once all plaintext has been consumed.
 */
#include "native/backup/backup_reader.hpp"

#include <array>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_object.hpp"
#include "native/backup/backup_stream.hpp"
#include "native/backup/draft_checks.hpp"
#include "native/backup/namespace_restore.hpp"
#include "native/crypto/sha256.hpp"
#include "native/error/refuse.hpp"
#include "native/files/optional_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/numeric/saturating.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault_stream.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

// A path other than the drafts file must yield a staged page token. The bounds are inclusive on
// both sides.
bool is_draft_file(std::string_view path, std::uint64_t size) {
  if (path == author::kDraftsFileName) return size >= 1 && size <= author::kMaxDraftsFileBytes;
  return staged_page_token_of(path) && size >= author::kMinStagedPageFileSize && size <= author::kMaxStagedPageFileSize;
}

// Public files come first, then drafts, each in the order of its map. The source is read forward
// only and the entries carry no offsets, so this must be the order in which the files' bytes lie
// in the stream.
std::vector<StreamFile> stream_order(const records::PublisherNamespaceBackupStream& manifest) {
  std::vector<StreamFile> order;
  order.reserve(manifest.public_files.size() + manifest.draft_files.size());
  for (const auto* map : {&manifest.public_files, &manifest.draft_files}) {
    for (const auto& [path, digest] : *map) order.push_back({path, digest.size, digest.hash});
  }
  return order;
}

std::expected<void, std::string> read_into(ByteView manifest_bytes, io::ByteSource& rest, const fs::path& data_dir,
                                           std::uint64_t staged_size, const AuthorVaultOpener& open_vault,
                                           StreamedBackup& result, files::FileOps& ops) {
  auto decoded = records::from_canonical_cbor<records::PublisherNamespaceBackupStream>(manifest_bytes);
  if (!decoded) return Text(decoded.error().display());
  records::PublisherNamespaceBackupStream& manifest = result.manifest;
  manifest = std::move(*decoded);
  if (auto checked = check_backup_stream_manifest(manifest, manifest_bytes.size(), staged_size); !checked) {
    return checked;
  }
  // Made only once the manifest passed its limits, so a malformed backup costs no disk space;
  // always a new directory, never one an earlier failed restore may have left.
  auto created = create_restore_directory(data_dir);
  if (!created) return Text(created.error().display());
  // Recorded before the first file is written, so the caller can remove the directory if any later
  // step fails.
  result.restore_dir = std::move(*created);
  const fs::path& restore_dir = result.restore_dir;
  // The steps run side by side where one does not need another's result: the vault's key
  // derivation beside the extraction, the drafts beside the objects. Failures are still
  // reported in step order: extraction, end of stream, drafts, vault, objects.
  const records::PublisherNamespaceBackupStream& checked = manifest;
  // The task refers to the manifest and the opener by reference. That holds on early returns too:
  // the future of std::async waits in its destructor, so a failed extraction returns only after
  // the key derivation has finished.
  auto unlocking = std::async(std::launch::async, [&checked, &open_vault] { return open_vault(checked.author_vault); });
  const std::vector<StreamFile> order = stream_order(manifest);
  if (auto extracted = extract_backup_stream_files(rest, restore_dir, order, ops); !extracted) return extracted;
  // Asking for one byte more tells a proper end (0 bytes read) from plaintext that no manifest
  // entry accounts for.
  std::array<std::uint8_t, 1> extra{};
  auto more = rest.read(extra);
  if (!more) return Text(more.error().display());
  if (*more != 0) return refuse(kBackupTrailingData);
  // Started only after the extraction, because it reads the extracted files. From here `ops` may
  // be used by two threads at once, this task and the object checks below, so an implementation
  // must allow that.
  auto drafts = std::async(std::launch::async, [&checked, &restore_dir, &ops] {
    return validate_backup_draft_manifest(restore_dir, checked.draft_files, ops);
  });
  auto vault = unlocking.get();
  if (!vault) {
    // A draft failure is reported ahead of the vault's, so its result is awaited first. Every
    // failure to open the vault gets the same passphrase text.
    if (auto drafts_valid = drafts.get(); !drafts_valid) return drafts_valid;
    return refuse(kBackupPassphraseInvalid);
  }
  // Both values are taken from the vault before it is moved into the result.
  const Bytes32 root_key = identity::vault_root_public_key(vault->payload);
  const Bytes32 publisher_id = identity::vault_publisher_id(vault->payload);
  result.vault = std::move(*vault);
  auto contents = validate_backup_contents(restore_dir, manifest.public_files, publisher_id, root_key, ops);
  // The outcome of the object checks is held back until the drafts are known: if both fail, the
  // text of the drafts is returned.
  if (auto drafts_valid = drafts.get(); !drafts_valid) return drafts_valid;
  return contents;
}

void remove_restore_directory(const fs::path& restore_dir) {
  // An empty path means the failure came before a directory was made. Errors of the removal are
  // ignored, so the caller still reports the original failure.
  if (restore_dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(restore_dir, ignored);
}

}  // namespace

std::expected<void, std::string> check_backup_stream_manifest(const records::PublisherNamespaceBackupStream& manifest,
                                                              std::uint64_t manifest_length,
                                                              std::uint64_t staged_size) {
  if (manifest.version != kStreamManifestVersion || manifest.author_vault.empty() ||
      manifest.author_vault.size() > kMaxAuthorVaultBytes || manifest.public_files.size() > kMaxBackupFiles ||
      manifest.draft_files.size() > kMaxBackupFiles) {
    return refuse(kBackupUnsupported);
  }
  // Counts the whole plaintext: a manifest of 1,000 bytes with one public file of 500 and one
  // draft of 20 gives 1,000 + 4 + 500 + 20 = 1,524. Saturating sums stop at the largest value and
  // so fail the limits below, where a wrapped sum could look small enough.
  std::uint64_t plaintext = numeric::saturating_add(manifest_length, 4);
  std::uint64_t public_total = 0;
  for (const auto& [path, digest] : manifest.public_files) {
    if (!parse_object_path(path) || digest.size < 1 || digest.size > kMaxObjectFileBytes) {
      return refuse(kBackupInvalidFile);
    }
    public_total = numeric::saturating_add(public_total, digest.size);
    plaintext = numeric::saturating_add(plaintext, digest.size);
  }
  // The total needs its own limit, as the entry limits alone would allow 10,000 files of 8 MiB.
  // Exactly 130 files of full size fit (130 × 8,388,608 = 1,090,519,040); one more byte is
  // refused.
  if (public_total > kMaxBackupSectionBytes) return refuse(kNamespaceExceedsLimits);
  std::uint64_t draft_total = 0;
  for (const auto& [path, digest] : manifest.draft_files) {
    if (!is_draft_file(path, digest.size)) return refuse(kBackupInvalidDraftFile);
    draft_total = numeric::saturating_add(draft_total, digest.size);
    plaintext = numeric::saturating_add(plaintext, digest.size);
  }
  // The plaintext limit covers the manifest and both sections together, which neither section
  // total does.
  if (draft_total > kMaxBackupSectionBytes || plaintext > kMaxBackupBytes) return refuse(kNamespaceExceedsLimits);
  // The sealed length follows from the plaintext length, so the staged file must match it to the
  // byte. The limit is applied again because sealing can lift a plaintext just under it above it.
  const auto expected = vault::vault_stream_length(plaintext);
  if (!expected || *expected != staged_size || *expected > kMaxBackupBytes) return refuse(kBackupSizeInvalid);
  return {};
}

std::expected<void, std::string> validate_backup_contents(const fs::path& restore_dir,
                                                          const BackupFileMap& public_files,
                                                          const Bytes32& publisher_id, const Bytes32& root_key,
                                                          files::FileOps& ops) {
  // Filled across all files and judged only after the loop, so a manifest may come before the
  // delegation that authorizes its signer.
  NamespaceAuthority authority;
  for (const auto& [path, digest] : public_files) {
    auto bytes = files::read_existing_file(ops, restore_dir / path);
    if (!bytes) return Text(bytes.error().display());
    // The file is compared as it now lies on disk; a wrong size is refused without hashing.
    if (bytes->size() != digest.size || crypto::sha256(*bytes) != digest.hash) return refuse(kCorruptPublisherObject);
    if (auto checked = check_namespace_file(path, *bytes, publisher_id, root_key, authority); !checked) {
      return checked;
    }
  }
  return authorize_manifest_signers(authority, root_key);
}

std::expected<StreamedBackup, std::string> read_backup_plaintext(ByteView manifest_bytes, io::ByteSource& rest,
                                                                 const fs::path& data_dir, std::uint64_t staged_size,
                                                                 const AuthorVaultOpener& open_vault,
                                                                 files::FileOps& ops) {
  StreamedBackup result;
  // The partly filled result never leaves this function on failure; only its directory is used, to
  // clean up.
  if (auto read = read_into(manifest_bytes, rest, data_dir, staged_size, open_vault, result, ops); !read) {
    remove_restore_directory(result.restore_dir);
    return Text(std::move(read.error()));
  }
  return result;
}

std::expected<StreamedBackup, std::string> read_publisher_backup_stream(const fs::path& backup_path,
                                                                        const fs::path& data_dir,
                                                                        std::string_view passphrase,
                                                                        std::uint64_t staged_size,
                                                                        files::FileOps& ops) {
  auto opened = open_backup_stream(backup_path, passphrase, kMaxManifestBytes, ops);
  if (!opened) return Text(std::move(opened.error()));
  // Captures a view, not a copy, of the passphrase. The task that uses it ends before
  // read_backup_plaintext returns, so the caller's characters need to last only for this call.
  const AuthorVaultOpener open_vault = [passphrase](ByteView sealed) {
    return vault::unlock_author_vault(sealed, passphrase, payment::free_rail());
  };
  auto result = read_backup_plaintext(opened->manifest, opened->reader, data_dir, staged_size, open_vault, ops);
  if (!result) return result;
  // The plaintext ended where it had to, so the terminator was read and accepted.
  if (auto complete = vault::check_vault_stream_complete(std::move(opened->reader)); !complete) {
    // The inner reader has already succeeded and no longer cleans up, so the directory must be
    // removed here.
    remove_restore_directory(result->restore_dir);
    return Text(complete.error().display());
  }
  return result;
}

}  // namespace ruded::backup
