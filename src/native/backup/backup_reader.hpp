// Reading a streamed publisher backup back into files, before anything of the live namespace
// changes: the header and the manifest under the backup's passphrase (the export's recovery
// key), the manifest's limits, every listed file extracted into a new restore directory of
// the data directory and checked against its size and SHA-256 as read back from disk, the
// proof that the stream ends right there, then the contents: the draft files
// (draft_checks.hpp), the author vault copy (it must open with the same passphrase), and
// every public file as an object of the vault's publisher authorized by its root key.
//
// check_backup_stream_manifest, first failure decides:
//   version 2, a vault copy of 1 B to 16 MiB, at most 10,000 entries per map
//                               "The Publisher Namespace backup is invalid or unsupported."
//   public path "<object directory>/<64 hex>.cbor", 1 B to 8 MiB
//                               "The Publisher Namespace backup contains an invalid file."
//   public total 1 GiB + 16 MiB "The Publisher Namespace exceeds its backup limits."
//   draft path "author-drafts.json" (1 B to 16 MiB) or "chapter-imports/<64 hex>.page"
//   (9 B to 67,108,827 B)       "The Publisher Namespace backup contains an invalid draft file."
//   draft total, plaintext      "The Publisher Namespace exceeds its backup limits."
//   staged size == stream size  "The Publisher Namespace backup size is invalid."
//
// On any failure the restore directory is removed and the text returned; the staged file is
// only read. On success the caller owns the restore directory and the opened vault.
//
// Blocking: run on the blocking pool. Two Argon2id derivations (the stream key and the vault
// copy). Memory: the manifest (at most 32 MiB) and one file at a time while checking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "native/author/author_vault.hpp"
#include "native/backup/namespace_collection.hpp"
#include "native/files/file_ops.hpp"
#include "native/io/byte_stream.hpp"
#include "native/records/backup_manifest.hpp"

namespace ruded::backup {

inline constexpr std::string_view kBackupUnsupported = "The Publisher Namespace backup is invalid or unsupported.";
inline constexpr std::string_view kBackupInvalidFile = "The Publisher Namespace backup contains an invalid file.";
inline constexpr std::string_view kBackupInvalidDraftFile =
    "The Publisher Namespace backup contains an invalid draft file.";
inline constexpr std::string_view kBackupSizeInvalid = "The Publisher Namespace backup size is invalid.";

[[nodiscard]] std::expected<void, std::string> check_backup_stream_manifest(
    const records::PublisherNamespaceBackupStream& manifest, std::uint64_t manifest_length, std::uint64_t staged_size);

// The public files as extracted below `restore_dir`, each read back whole: its size and
// SHA-256 ("The backup contains a corrupt publisher object."), the object check, this
// publisher's, the authorizations; then the signer rule.
[[nodiscard]] std::expected<void, std::string> validate_backup_contents(
    const std::filesystem::path& restore_dir, const BackupFileMap& public_files, const Bytes32& publisher_id,
    const Bytes32& root_key, files::FileOps& ops = files::system_file_ops());

struct StreamedBackup {
  records::PublisherNamespaceBackupStream manifest;
  std::filesystem::path restore_dir;  // directly in the data directory
  author::AuthorVault vault;          // the manifest's vault copy, opened: its key is derived once
};

// The reader's stages once the stream's passphrase is proven, over any source of its
// plaintext: `manifest_bytes` as the stream carried them, `rest` the plaintext after them,
// which must end right after the last file ("The Publisher Namespace backup contains
// trailing data."). `open_vault` opens the manifest's vault copy (the real reader derives
// the passphrase's key there) beside the extraction. Proving the stream's terminator is the
// caller's. A fixed opener and plain bytes let a fuzzer reach every check behind the
// authentication.
using AuthorVaultOpener = std::function<Result<author::AuthorVault>(ByteView sealed_copy)>;
[[nodiscard]] std::expected<StreamedBackup, std::string> read_backup_plaintext(
    ByteView manifest_bytes, io::ByteSource& rest, const std::filesystem::path& data_dir, std::uint64_t staged_size,
    const AuthorVaultOpener& open_vault, files::FileOps& ops = files::system_file_ops());

[[nodiscard]] std::expected<StreamedBackup, std::string> read_publisher_backup_stream(
    const std::filesystem::path& backup_path, const std::filesystem::path& data_dir, std::string_view passphrase,
    std::uint64_t staged_size, files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::backup
