// The records of a publisher namespace backup.
//
//   PublisherNamespaceBackupStream  the manifest at the head of a streaming backup: the
//                                   re-sealed author vault (written as an array of one
//                                   integer per byte) and, per namespace file, its size and
//                                   SHA-256 (BackupFileDigest); version 2. Read only with
//                                   from_canonical_cbor: anything but the writer's bytes is
//                                   "non-canonical CBOR".
//   PublisherNamespaceBackup        the plaintext of an older single-container backup, with
//                                   the files' contents inline; read only, without the
//                                   canonical comparison (decode_cbor), bytes after it
//                                   ignored; a missing draft_files is empty.
//
// All three are strict (an undeclared key fails with the list of their keys). File maps are
// keyed by the relative path (text, ordered bytewise); a repeated path keeps the later
// entry. A byte sequence (author_vault, legacy contents) is read from a byte string or an
// array of integers 0..255, with at most 1 MiB reserved ahead of its data. The version,
// sizes, limits (16 MiB vault, 10000 files) and paths are the backup import's to check.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct BackupFileDigest {
  std::uint64_t size = 0;
  Bytes32 hash{};  // SHA-256 of the file's bytes
  friend bool operator==(const BackupFileDigest&, const BackupFileDigest&) = default;
};
constexpr auto describe(For<BackupFileDigest>) {
  return record<BackupFileDigest>("BackupFileDigest", UnknownKeys::Refuse, field("size", &BackupFileDigest::size),
                                  field("hash", &BackupFileDigest::hash));
}

struct PublisherNamespaceBackupStream {
  std::uint16_t version = 2;
  Bytes author_vault;  // the author vault file, re-sealed for the backup
  std::map<std::string, BackupFileDigest> public_files;
  std::map<std::string, BackupFileDigest> draft_files;
  friend bool operator==(const PublisherNamespaceBackupStream&, const PublisherNamespaceBackupStream&) = default;
};
constexpr auto describe(For<PublisherNamespaceBackupStream>) {
  using R = PublisherNamespaceBackupStream;
  return record<R>("PublisherNamespaceBackupStream", UnknownKeys::Refuse, field("version", &R::version),
                   field("author_vault", &R::author_vault, as_byte_elements), field("public_files", &R::public_files),
                   field("draft_files", &R::draft_files));
}

// The legacy file maps: path -> contents (a byte string, or an array of integers).
using BackupFileContents = std::map<std::string, Bytes>;
using BackupFileContentsCodec = MapCodec<std::string, Bytes, TextCodec, ByteStringCodec>;

struct PublisherNamespaceBackup {
  std::uint16_t version = 1;
  Bytes author_vault;
  BackupFileContents public_files;
  BackupFileContents draft_files;  // empty when missing
  friend bool operator==(const PublisherNamespaceBackup&, const PublisherNamespaceBackup&) = default;
};
constexpr auto describe(For<PublisherNamespaceBackup>) {
  using R = PublisherNamespaceBackup;
  return record<R>("PublisherNamespaceBackup", UnknownKeys::Refuse, field("version", &R::version),
                   field("author_vault", &R::author_vault, as_byte_string),
                   field("public_files", &R::public_files, codec<BackupFileContentsCodec>),
                   field("draft_files", &R::draft_files, empty_when_missing, codec<BackupFileContentsCodec>));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::BackupFileDigest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PublisherNamespaceBackupStream);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PublisherNamespaceBackup);
