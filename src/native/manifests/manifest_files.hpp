// Manifest files: every signed manifest a publisher owns is one file directly inside a
// directory of the application data directory, named by its object hash (64 lower-case hex
// digits + ".cbor") and holding exactly its canonical bytes, so the name checks the content.
//
//   "manifests"            signed chapter manifests   (written by the publishing commands)
//   "comic-manifests"      signed comic manifests     (written by the publishing commands)
//   "publisher-manifests"  signed publisher manifests (store_publisher_manifest)
//   "delegations", "revocations"  kept by the vault subsystem under the same rules
//
// Readers skip entries whose names are not valid UTF-8 or do not end in ".cbor"; a missing
// directory reads as empty. One bad file makes the whole read fail (no partial result), the
// first bad one in the operating system's listing order. Readers check form and naming only:
// signatures, authority, kinds and chains are manifest_history.hpp's and the callers'.
//
// Errors are texts: the fixed sentences below, a NativeError's display text (a file that is
// not the canonical form of the expected object), or the operating system's error text.
//
// The readers are blocking (run them on the blocking pool, files::run_blocking_io);
// store_publisher_manifest is a coroutine on the Runtime writing through the state-file
// writer. Nothing takes a lock: files are only ever replaced whole, atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/encoding/hex.hpp"
#include "native/crypto/sha256.hpp"
#include "native/records/canonical.hpp"
#include "native/records/manifests.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::manifests {

inline constexpr std::string_view kChapterManifestDir = "manifests";
// Signed chapter manifests that came from peers: read by the data plane, never written here.
inline constexpr std::string_view kRemoteChapterManifestDir = "remote-manifests";
// A peer's manifest is never larger than the catalogue transport limit.
inline constexpr std::uint64_t kRemoteChapterManifestLimit = 4'194'304;
inline constexpr std::string_view kComicManifestDir = "comic-manifests";
inline constexpr std::string_view kPublisherManifestDir = "publisher-manifests";
inline constexpr std::string_view kDelegationDir = "delegations";
inline constexpr std::string_view kRevocationDir = "revocations";
inline constexpr std::string_view kManifestFileSuffix = ".cbor";

inline constexpr std::string_view kInvalidManifestHash = "Invalid manifest hash.";
inline constexpr std::string_view kChapterManifestUnavailable = "The chapter manifest is unavailable.";
inline constexpr std::string_view kChapterManifestHashMismatch = "The chapter manifest hash does not match.";
inline constexpr std::string_view kChapterManifestTooLarge = "The chapter manifest exceeds its size limit.";

using SignedPublisherManifest = v1::SignedObject<records::PublisherManifest>;
using SignedComicManifest = v1::SignedObject<records::ComicManifest>;
using SignedChapterManifest = v1::SignedObject<records::ChapterManifest>;

template <class T>
using TextResult = std::expected<T, std::string>;

// The file name of a stored object with this object hash.
[[nodiscard]] std::string manifest_file_name(const Bytes32& object_hash);

namespace detail {
struct ListedFile {
  std::string name;  // valid UTF-8, ends in ".cbor"
  std::filesystem::path path;
};
// The ".cbor" entries of `directory` in listing order, or none when it does not exist.
[[nodiscard]] TextResult<std::vector<ListedFile>> list_manifest_files(const std::filesystem::path& directory);
// The whole file; a missing one is the system's "No such file or directory" error.
[[nodiscard]] TextResult<Bytes> read_manifest_file(const std::filesystem::path& path);
[[nodiscard]] std::string_view stem_of(std::string_view file_name);
}  // namespace detail

// The generic directory reader: every signed object of `directory` in ascending (bytewise)
// order of file name. Each file must be the canonical bytes of a SignedObject<P> (else the
// canonical reader's text) stored under its own object hash (else "Invalid object hash in
// <directory>/<file name>."; upper-case names fail here).
template <class P>
[[nodiscard]] TextResult<std::vector<v1::SignedObject<P>>> read_signed_object_dir(
    const std::filesystem::path& data_dir, std::string_view directory) {
  auto files = detail::list_manifest_files(data_dir / directory);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::pair<std::string, v1::SignedObject<P>>> found;
  found.reserve(files->size());
  for (detail::ListedFile& file : *files) {
    auto bytes = detail::read_manifest_file(file.path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto object = records::from_canonical_cbor<v1::SignedObject<P>>(*bytes);
    if (!object) return std::unexpected(object.error().display());
    // The input is canonical, so the digest of the file is the object hash.
    if (encoding::hex_encode(crypto::sha256(*bytes)) != detail::stem_of(file.name)) {
      return std::unexpected("Invalid object hash in " + std::string(directory) + "/" + file.name + ".");
    }
    found.emplace_back(std::move(file.name), std::move(*object));
  }
  std::ranges::stable_sort(found, {}, &std::pair<std::string, v1::SignedObject<P>>::first);
  std::vector<v1::SignedObject<P>> objects;
  objects.reserve(found.size());
  for (auto& entry : found) objects.push_back(std::move(entry.second));
  return objects;
}

[[nodiscard]] TextResult<std::vector<SignedPublisherManifest>> read_publisher_manifest_dir(
    const std::filesystem::path& data_dir);
[[nodiscard]] TextResult<std::vector<SignedComicManifest>> read_comic_manifest_dir(
    const std::filesystem::path& data_dir);

// One chapter manifest by its hash text: exactly 64 hex digits, either case (else "Invalid
// manifest hash.", before the disk is touched); the file is the lower-cased text + ".cbor"
// (unreadable for any reason: "The chapter manifest is unavailable."); its content must be
// canonical (the canonical reader's text) and hash to the text ("The chapter manifest hash
// does not match."). The signature, kind and publisher are not checked here. In
// "remote-manifests", whose bytes came from peers, a file over 4 MiB is refused from its size
// without being read ("The chapter manifest exceeds its size limit.").
[[nodiscard]] TextResult<SignedChapterManifest> load_chapter_manifest(const std::filesystem::path& data_dir,
                                                                     std::string_view directory,
                                                                     std::string_view hash_text);

// Every chapter manifest of "manifests", each through load_chapter_manifest, as (file stem,
// object) pairs in ascending order of stem. A stray ".cbor" file whose stem is not 64 hex
// digits fails the scan with "Invalid manifest hash.".
[[nodiscard]] TextResult<std::vector<std::pair<std::string, SignedChapterManifest>>> scan_chapter_manifests(
    const std::filesystem::path& data_dir);

}  // namespace ruded::manifests
