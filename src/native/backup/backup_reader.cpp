#include "native/backup/backup_reader.hpp"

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
#include "native/encoding/hex.hpp"
#include "native/files/optional_file.hpp"
#include "native/numeric/saturating.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault_stream.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

Text refuse(std::string_view sentence) { return Text(std::string(sentence)); }

bool is_draft_file(std::string_view path, std::uint64_t size) {
  if (path == author::kDraftsFileName) return size >= 1 && size <= author::kMaxDraftsFileBytes;
  constexpr std::string_view prefix = "chapter-imports/";
  return path.size() == prefix.size() + 64 + author::kStagedPageSuffix.size() && path.starts_with(prefix) &&
         path.ends_with(author::kStagedPageSuffix) && encoding::is_hex64(path.substr(prefix.size(), 64)) &&
         size >= author::kMinStagedPageFileSize && size <= author::kMaxStagedPageFileSize;
}

std::vector<StreamFile> stream_order(const records::PublisherNamespaceBackupStream& manifest) {
  std::vector<StreamFile> order;
  order.reserve(manifest.public_files.size() + manifest.draft_files.size());
  for (const auto* map : {&manifest.public_files, &manifest.draft_files}) {
    for (const auto& [path, digest] : *map) order.push_back({path, digest.size, digest.hash});
  }
  return order;
}

std::expected<void, std::string> read_into(const fs::path& backup_path, const fs::path& data_dir,
                                           std::string_view passphrase, std::uint64_t staged_size,
                                           records::PublisherNamespaceBackupStream& manifest, fs::path& restore_dir,
                                           author::AuthorVault& opened_vault, files::FileOps& ops) {
  auto opened = open_backup_stream(backup_path, passphrase, kMaxManifestBytes, ops);
  if (!opened) return Text(std::move(opened.error()));
  auto decoded = records::from_canonical_cbor<records::PublisherNamespaceBackupStream>(opened->manifest);
  if (!decoded) return Text(decoded.error().display());
  manifest = std::move(*decoded);
  if (auto checked = check_backup_stream_manifest(manifest, opened->manifest.size(), staged_size); !checked) {
    return checked;
  }
  // Made only once the manifest passed its limits, so a malformed backup costs no disk space;
  // always a new directory, never one an earlier failed restore may have left.
  auto created = create_restore_directory(data_dir);
  if (!created) return Text(created.error().display());
  restore_dir = std::move(*created);
  // The steps run side by side where one does not need another's result: the vault's key
  // derivation beside the extraction, the drafts beside the objects. Failures are still
  // reported in step order: extraction, end of stream, drafts, vault, objects.
  const records::PublisherNamespaceBackupStream& checked = manifest;
  auto unlocking = std::async(std::launch::async, [&checked, passphrase] {
    return vault::unlock_author_vault(checked.author_vault, passphrase, payment::free_rail());
  });
  const std::vector<StreamFile> order = stream_order(manifest);
  if (auto extracted = extract_backup_stream_files(opened->reader, restore_dir, order, ops); !extracted) {
    return extracted;
  }
  if (auto finished = finish_backup_stream(std::move(*opened)); !finished) return finished;
  const fs::path& extracted_dir = restore_dir;
  auto drafts = std::async(std::launch::async, [&checked, &extracted_dir, &ops] {
    return validate_backup_draft_manifest(extracted_dir, checked.draft_files, ops);
  });
  auto vault = unlocking.get();
  if (!vault) {
    if (auto drafts_valid = drafts.get(); !drafts_valid) return drafts_valid;
    return refuse(kBackupPassphraseInvalid);
  }
  const Bytes32 root_key = identity::vault_root_public_key(vault->payload);
  const Bytes32 publisher_id = identity::vault_publisher_id(vault->payload);
  opened_vault = std::move(*vault);
  auto contents = validate_backup_contents(restore_dir, manifest.public_files, publisher_id, root_key, ops);
  if (auto drafts_valid = drafts.get(); !drafts_valid) return drafts_valid;
  return contents;
}

}  // namespace

std::optional<std::uint64_t> backup_stream_size(std::uint64_t plaintext) {
  constexpr std::uint64_t chunk = vault::kVaultStreamChunkBytes;
  const std::uint64_t chunks = plaintext / chunk + (plaintext % chunk != 0 ? 1 : 0);
  if (chunks > (UINT64_MAX - 69) / 20) return std::nullopt;
  const std::uint64_t framing = 49 + 20 * chunks + 20;
  if (plaintext > UINT64_MAX - framing) return std::nullopt;
  return plaintext + framing;
}

std::expected<void, std::string> check_backup_stream_manifest(const records::PublisherNamespaceBackupStream& manifest,
                                                              std::uint64_t manifest_length,
                                                              std::uint64_t staged_size) {
  if (manifest.version != kStreamManifestVersion || manifest.author_vault.empty() ||
      manifest.author_vault.size() > kMaxAuthorVaultBytes || manifest.public_files.size() > kMaxBackupFiles ||
      manifest.draft_files.size() > kMaxBackupFiles) {
    return refuse(kBackupUnsupported);
  }
  std::uint64_t plaintext = numeric::saturating_add(manifest_length, 4);
  std::uint64_t public_total = 0;
  for (const auto& [path, digest] : manifest.public_files) {
    if (!parse_object_path(path) || digest.size < 1 || digest.size > kMaxObjectFileBytes) {
      return refuse(kBackupInvalidFile);
    }
    public_total = numeric::saturating_add(public_total, digest.size);
    plaintext = numeric::saturating_add(plaintext, digest.size);
  }
  if (public_total > kMaxBackupSectionBytes) return refuse(kNamespaceExceedsLimits);
  std::uint64_t draft_total = 0;
  for (const auto& [path, digest] : manifest.draft_files) {
    if (!is_draft_file(path, digest.size)) return refuse(kBackupInvalidDraftFile);
    draft_total = numeric::saturating_add(draft_total, digest.size);
    plaintext = numeric::saturating_add(plaintext, digest.size);
  }
  if (draft_total > kMaxBackupSectionBytes || plaintext > kMaxBackupBytes) return refuse(kNamespaceExceedsLimits);
  const auto expected = backup_stream_size(plaintext);
  if (!expected || *expected != staged_size || *expected > kMaxBackupBytes) return refuse(kBackupSizeInvalid);
  return {};
}

std::expected<void, std::string> validate_backup_contents(const fs::path& restore_dir,
                                                          const BackupFileMap& public_files,
                                                          const Bytes32& publisher_id, const Bytes32& root_key,
                                                          files::FileOps& ops) {
  NamespaceAuthority authority;
  for (const auto& [path, digest] : public_files) {
    auto bytes = files::read_existing_file(ops, restore_dir / path);
    if (!bytes) return Text(bytes.error().display());
    if (bytes->size() != digest.size || crypto::sha256(*bytes) != digest.hash) return refuse(kCorruptPublisherObject);
    if (auto checked = check_namespace_file(path, *bytes, publisher_id, root_key, authority); !checked) {
      return checked;
    }
  }
  return authorize_manifest_signers(authority, root_key);
}

std::expected<StreamedBackup, std::string> read_publisher_backup_stream(const fs::path& backup_path,
                                                                        const fs::path& data_dir,
                                                                        std::string_view passphrase,
                                                                        std::uint64_t staged_size,
                                                                        files::FileOps& ops) {
  StreamedBackup result;
  auto read = read_into(backup_path, data_dir, passphrase, staged_size, result.manifest, result.restore_dir,
                        result.vault, ops);
  if (!read) {
    if (!result.restore_dir.empty()) {
      std::error_code ignored;
      fs::remove_all(result.restore_dir, ignored);
    }
    return Text(std::move(read.error()));
  }
  return result;
}

}  // namespace ruded::backup
