// The check of one signed object file of a publisher namespace backup, run on every public
// file before a backup is written and before one is restored. A file belongs at
// "<object directory>/<64 hex digits>.cbor"; its bytes must be the canonical form of a
// signed object of the directory's family with a valid signature, payload version 1, the
// family's kind, and an object hash whose lower-case hex is the file name. The result is the
// publisher identifier the payload names; callers compare it with the vault's.
//
//   "manifests"            SignedObject<ChapterManifest>    "chapter-manifest"
//   "comic-manifests"      SignedObject<ComicManifest>      "comic-manifest"
//   "publisher-manifests"  SignedObject<PublisherManifest>  "publisher-manifest"
//   "delegations"          SignedObject<Delegation>         "key-delegation"
//   "revocations"          SignedObject<Revocation>         "revocation"
//
// Failures, the first that applies: "The backup contains an invalid path." (the path is not
// exactly a directory of the table, "/" and a 69-byte name of 64 hex digits of either case
// and ".cbor"); the decoder's display text ("invalid protocol object: CBOR decoding: …" or
// "… non-canonical CBOR"); "signature verification failed"; "invalid protocol object:
// unsupported version <n>"; "The backup contains a mismatched signed object." (wrong kind,
// or a name that is not the lower-case object hash, so upper-case names fail here).
//
// Pure functions of the path and bytes; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/encoding/bytes.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::backup {

inline constexpr std::string_view kInvalidObjectPath = "The backup contains an invalid path.";
inline constexpr std::string_view kMismatchedSignedObject = "The backup contains a mismatched signed object.";

enum class ObjectFamily { ChapterManifest, ComicManifest, PublisherManifest, Delegation, Revocation };

// The five object directories in the order the namespace is collected and restored.
inline constexpr std::string_view kObjectDirectories[] = {
    manifests::kChapterManifestDir, manifests::kComicManifestDir, manifests::kPublisherManifestDir,
    manifests::kDelegationDir, manifests::kRevocationDir};

struct ObjectPath {
  ObjectFamily family;
  std::string_view file_digits;  // the 64 hex digits of the file name, as given
};

// True for a 69-byte name: 64 hex digits (either case) and ".cbor".
[[nodiscard]] bool is_object_file_name(std::string_view name);
// The family and digits of a valid object path, or nullopt.
[[nodiscard]] std::optional<ObjectPath> parse_object_path(std::string_view path);

// A decoded object of any family, as the namespace checks go on to use it.
using BackupObject = std::variant<manifests::SignedChapterManifest, manifests::SignedComicManifest,
                                  manifests::SignedPublisherManifest, identity::SignedDelegation,
                                  identity::SignedRevocation>;

struct CheckedObject {
  Bytes32 publisher_id{};
  BackupObject object;
};

// The whole check; the object is kept so later steps need not decode it again.
[[nodiscard]] std::expected<CheckedObject, std::string> check_backup_object(std::string_view path, ByteView bytes);

// The check as the export and the import call it: the payload's publisher identifier.
[[nodiscard]] std::expected<Bytes32, std::string> check_backup_object_path(std::string_view path, ByteView bytes);

}  // namespace ruded::backup
