/*
 * Lists, reads and decodes the hash-named manifest files, and accepts a file only when the SHA-256
 * of its bytes matches its name. Publisher and comic directories go through the header's generic
 * reader, which opens the paths that the listing returned. Chapter manifests take another route:
 * load_chapter_manifest builds the path from hash text, and the directory scan calls it with the
 * stem of a listed name. Failures travel upward as plain text, and the chapter loader replaces a
 * read error with its own fixed sentence.
 */
#include "native/manifests/manifest_files.hpp"

#include <algorithm>
#include <system_error>

#include "native/error/native_error.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/transfer_token.hpp"
#include "native/text/unicode.hpp"

namespace ruded::manifests {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::error_code& code) { return NativeError::from_error_code(code).display(); }

}  // namespace

std::string manifest_file_name(const Bytes32& object_hash) {
  return encoding::hex_encode(object_hash) + std::string(kManifestFileSuffix);
}

namespace detail {

// The name must be at least as long as the suffix, as list_manifest_files ensures; for a shorter
// one the unsigned subtraction would wrap and the whole name would come back. The view borrows
// from file_name, so callers that keep the stem copy it into a string.
std::string_view stem_of(std::string_view file_name) {
  return file_name.substr(0, file_name.size() - kManifestFileSuffix.size());
}

TextResult<std::vector<ListedFile>> list_manifest_files(const fs::path& directory) {
  auto exists = files::path_exists(directory);
  if (!exists) return std::unexpected(exists.error().display());
  std::vector<ListedFile> files;
  if (!*exists) return files;
  std::error_code code;
  fs::directory_iterator it(directory, code);
  if (code) return std::unexpected(os_error(code));
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) return std::unexpected(os_error(code));
    std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (name.size() < kManifestFileSuffix.size() || !name.ends_with(kManifestFileSuffix)) continue;
    files.push_back({std::move(name), it->path()});
  }
  // A failed increment sets code and turns the iterator into the end iterator, which ends the loop
  // before its own check runs; without this test a shortened list would pass as complete.
  if (code) return std::unexpected(os_error(code));
  return files;
}

TextResult<Bytes> read_manifest_file(const fs::path& path) {
  auto contents = files::read_existing_file(files::system_file_ops(), path);
  if (!contents) return std::unexpected(contents.error().display());
  return std::move(*contents);
}

}  // namespace detail

TextResult<std::vector<SignedPublisherManifest>> read_publisher_manifest_dir(const fs::path& data_dir) {
  return read_signed_object_dir<records::PublisherManifest>(data_dir, kPublisherManifestDir);
}

TextResult<std::vector<SignedComicManifest>> read_comic_manifest_dir(const fs::path& data_dir) {
  return read_signed_object_dir<records::ComicManifest>(data_dir, kComicManifestDir);
}

TextResult<SignedChapterManifest> load_chapter_manifest(const fs::path& data_dir, std::string_view directory,
                                                       std::string_view hash_text) {
  // 64 hex digits of either case name the lower-case file.
  const auto path = files::staging_file_path(data_dir / directory, hash_text, kManifestFileSuffix);
  if (!path) return std::unexpected(std::string(kInvalidManifestHash));
  if (directory == kRemoteChapterManifestDir) {
    auto size = files::system_file_ops().size(*path);
    if (!size) return std::unexpected(std::string(kChapterManifestUnavailable));
    // A file of exactly 4,194,304 bytes is still read; one byte more is refused.
    if (*size > kRemoteChapterManifestLimit) return std::unexpected(std::string(kChapterManifestTooLarge));
  }
  auto bytes = detail::read_manifest_file(*path);
  if (!bytes) return std::unexpected(std::string(kChapterManifestUnavailable));
  auto object = records::from_canonical_cbor<SignedChapterManifest>(*bytes);
  if (!object) return std::unexpected(object.error().display());
  // Compared with the path's stem rather than hash_text, because the path holds lower-case digits
  // while the caller may have given upper-case ones.
  if (encoding::hex_encode(crypto::sha256(*bytes)) != path->stem().native()) {
    return std::unexpected(std::string(kChapterManifestHashMismatch));
  }
  return std::move(*object);
}

TextResult<std::vector<std::pair<std::string, SignedChapterManifest>>> scan_chapter_manifests(
    const fs::path& data_dir) {
  auto files = detail::list_manifest_files(data_dir / kChapterManifestDir);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<std::pair<std::string, SignedChapterManifest>> found;
  found.reserve(files->size());
  for (const detail::ListedFile& file : *files) {
    std::string stem(detail::stem_of(file.name));
    auto object = load_chapter_manifest(data_dir, kChapterManifestDir, stem);
    if (!object) return std::unexpected(std::move(object.error()));
    found.emplace_back(std::move(stem), std::move(*object));
  }
  std::ranges::stable_sort(found, {}, &std::pair<std::string, SignedChapterManifest>::first);
  return found;
}

}  // namespace ruded::manifests
