/*
 * Decides whether one file of a backup is the signed object its path claims. The path is split
 * first, and its directory selects the family. The family then fixes the record type and kind with
 * which one shared template decodes and checks the bytes. Nothing is kept between calls, so files
 * can be checked in any order.
 */
#include "native/backup/backup_object.hpp"

#include <utility>

#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::backup {

namespace {

constexpr std::string_view kObjectSuffix = ".cbor";
// 64 digits and the 5 characters of the suffix make 69.
constexpr std::size_t kObjectFileNameBytes = 64 + kObjectSuffix.size();

std::optional<ObjectFamily> family_of(std::string_view directory) {
  if (directory == manifests::kChapterManifestDir) return ObjectFamily::ChapterManifest;
  if (directory == manifests::kComicManifestDir) return ObjectFamily::ComicManifest;
  if (directory == manifests::kPublisherManifestDir) return ObjectFamily::PublisherManifest;
  if (directory == manifests::kDelegationDir) return ObjectFamily::Delegation;
  if (directory == manifests::kRevocationDir) return ObjectFamily::Revocation;
  return std::nullopt;
}

// The kind is compared only once the signature has been verified. The name check comes last and
// hashes the whole signed object, not just its payload; as the computed digits are lower-case, a
// name in upper-case hex passes the path check but fails here.
template <class P>
std::expected<CheckedObject, std::string> check_family(ByteView bytes, std::string_view file_digits,
                                                       std::string_view kind) {
  auto object = records::from_canonical_cbor<v1::SignedObject<P>>(bytes);
  if (!object) return std::unexpected(object.error().display());
  if (auto signature = object->verify_signature(); !signature) return std::unexpected(signature.error().display());
  if (auto version = identity::check_payload_version(object->payload.version); !version) {
    return std::unexpected(version.error().display());
  }
  if (object->kind != kind) return std::unexpected(std::string(kMismatchedSignedObject));
  auto hash = records::object_hash(*object);
  if (!hash) return std::unexpected(hash.error().display());
  if (encoding::hex_encode(*hash) != file_digits) return std::unexpected(std::string(kMismatchedSignedObject));
  // Copied out before the object is moved into the result.
  const Bytes32 publisher_id = object->payload.publisher_id;
  return CheckedObject{publisher_id, BackupObject(std::move(*object))};
}

}  // namespace

// The length is tested first, so the cut at 64 is always in range and leaves exactly the suffix
// behind it.
bool is_object_file_name(std::string_view name) {
  return name.size() == kObjectFileNameBytes && name.ends_with(kObjectSuffix) &&
         encoding::is_hex64(name.substr(0, 64));
}

// For "delegations/<64 digits>.cbor" the slash is at index 11: the directory is the first 11
// characters and the name starts at 12. A leading slash gives an empty directory, which matches no
// family. The returned digits are a view into `path` and must not outlive its characters.
std::optional<ObjectPath> parse_object_path(std::string_view path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view directory = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  // A second "/" anywhere (a deeper level, a trailing or doubled separator) is a third piece.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const auto family = family_of(directory);
  if (!family || !is_object_file_name(name)) return std::nullopt;
  return ObjectPath{*family, name.substr(0, 64)};
}

std::expected<CheckedObject, std::string> check_backup_object(std::string_view path, ByteView bytes) {
  const auto parsed = parse_object_path(path);
  if (!parsed) return std::unexpected(std::string(kInvalidObjectPath));
  // A new family needs a case here, a line in family_of and an alternative in BackupObject.
  switch (parsed->family) {
    case ObjectFamily::ChapterManifest:
      return check_family<records::ChapterManifest>(bytes, parsed->file_digits, v1::kChapterManifestKind);
    case ObjectFamily::ComicManifest:
      return check_family<records::ComicManifest>(bytes, parsed->file_digits, v1::kComicManifestKind);
    case ObjectFamily::PublisherManifest:
      return check_family<records::PublisherManifest>(bytes, parsed->file_digits, v1::kPublisherManifestKind);
    case ObjectFamily::Delegation:
      return check_family<records::Delegation>(bytes, parsed->file_digits, v1::kDelegationKind);
    case ObjectFamily::Revocation:
      return check_family<records::Revocation>(bytes, parsed->file_digits, v1::kRevocationKind);
  }
  // Reached only if the family holds a value outside its enumerators.
  return std::unexpected(std::string(kInvalidObjectPath));
}

// The decoded object is dropped; a caller that needs it again should use check_backup_object.
std::expected<Bytes32, std::string> check_backup_object_path(std::string_view path, ByteView bytes) {
  auto checked = check_backup_object(path, bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return checked->publisher_id;
}

}  // namespace ruded::backup
