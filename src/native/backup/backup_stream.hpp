// The publisher backup stream: the whole publisher namespace in one streaming vault (the
// format of native/vault/format.md) under the export's recovery key. Its plaintext is
//
//   N (4 bytes, big-endian) | manifest (N bytes) | public files | draft files
//
// the manifest being the canonical CBOR of the PublisherNamespaceBackupStream record, the
// files following it with no framing, each exactly as long as its manifest entry, public
// files first, each group in ascending (bytewise) order of path. The written file is the
// version-4 stream of that plaintext: 49 + P + 20 × ⌈P / 1 MiB⌉ + 20 bytes for P bytes of
// plaintext. format.md beside this file has the whole layout.
//
// write_publisher_backup_stream copies every listed file from disk through the encryption,
// hashing it as it goes, and fails with "A Publisher Namespace file changed during export."
// when a file is shorter or longer than its entry or its SHA-256 differs; on any failure the
// output file is removed. Memory stays bounded whatever the namespace: one copy buffer and
// the stream's 1 MiB chunk.
//
// extract_backup_stream_files is the reading half's copy loop: it writes each listed file
// from the decrypted stream as a new file below a restore directory, synced, then hashes it
// back from disk.
//
// open_backup_stream and finish_backup_stream are the reading half's two ends: the header,
// the manifest length and the manifest; and the proof that nothing follows the last file.
//
// All are blocking: run them on the blocking pool. `ops` is the seam for fault injection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/files/file_ops.hpp"
#include "native/io/byte_stream.hpp"
#include "native/vault/vault_stream.hpp"

namespace ruded::backup {

inline constexpr std::string_view kFileChangedDuringExport = "A Publisher Namespace file changed during export.";
inline constexpr std::string_view kBackupInvalidPath = "The Publisher Namespace backup contains an invalid path.";
inline constexpr std::string_view kBackupTruncated = "The Publisher Namespace backup is truncated.";
inline constexpr std::string_view kBackupCorruptFile = "The Publisher Namespace backup contains a corrupt file.";
inline constexpr std::string_view kBackupPassphraseInvalid = "The backup or publisher passphrase is invalid.";
inline constexpr std::string_view kBackupManifestInvalid = "The Publisher Namespace backup manifest is invalid.";
inline constexpr std::string_view kBackupTrailingData = "The Publisher Namespace backup contains trailing data.";

// Reads and hashes at most this much at a time.
inline constexpr std::size_t kStreamCopyBytes = 131'072;

// One file of the plaintext, in stream order.
struct StreamFile {
  std::string_view path;  // relative to the namespace root, "/"-separated
  std::uint64_t size = 0;
  Bytes32 hash{};  // SHA-256 of the file
};

// Creates `output_path` (it must not exist) and writes the stream; returns its length.
[[nodiscard]] std::expected<std::uint64_t, std::string> write_publisher_backup_stream(
    const std::filesystem::path& namespace_root, const std::filesystem::path& output_path, ByteView manifest_bytes,
    std::string_view passphrase, std::span<const StreamFile> files, files::FileOps& ops = files::system_file_ops());

// `relative` ("/"-separated, plain components only: no "..", ".", empty or absolute parts,
// and a file name) joined below `root`; nullopt for anything else.
[[nodiscard]] std::optional<std::filesystem::path> path_below(const std::filesystem::path& root,
                                                              std::string_view relative);

// SHA-256 of a file, read in blocks of 131,072 bytes.
[[nodiscard]] Result<Bytes32> file_sha256(const std::filesystem::path& path,
                                          files::FileOps& ops = files::system_file_ops());

// Copies each file from `stream` to restore_dir/<path>, in order: parents created, the file
// created new (an existing one is an error), exactly `size` bytes ("The Publisher Namespace
// backup is truncated." when the stream ends first), synced, closed, and its SHA-256 read
// back from disk ("The Publisher Namespace backup contains a corrupt file." when it differs).
// A path that cannot be placed: "The Publisher Namespace backup contains an invalid path.".
// The sync and read-back of one file run on a second thread beside the writing of the next;
// the first failure in file order is the one returned.
[[nodiscard]] std::expected<void, std::string> extract_backup_stream_files(
    io::ByteSource& stream, const std::filesystem::path& restore_dir, std::span<const StreamFile> files,
    files::FileOps& ops = files::system_file_ops());

struct OpenedBackupStream {
  vault::VaultStreamReader reader;  // positioned after the manifest
  Bytes manifest;
};

// Opens `backup_path` and reads the stream up to the end of the manifest: any failure to
// open the stream (a passphrase under 12 bytes, a wrong header) is "The backup or publisher
// passphrase is invalid."; the first chunk then proves the passphrase ("streaming vault
// authentication failed"); a manifest length of 0 or over `max_manifest_bytes` is "The
// Publisher Namespace backup manifest is invalid."; other read errors are their own text.
[[nodiscard]] std::expected<OpenedBackupStream, std::string> open_backup_stream(
    const std::filesystem::path& backup_path, std::string_view passphrase, std::uint64_t max_manifest_bytes,
    files::FileOps& ops = files::system_file_ops());

// After the last file: no further plaintext ("The Publisher Namespace backup contains
// trailing data."), and the terminator read and accepted; the backup file is closed.
[[nodiscard]] std::expected<void, std::string> finish_backup_stream(OpenedBackupStream&& stream);

}  // namespace ruded::backup
