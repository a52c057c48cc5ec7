// Steps shared by the commands that add signed objects to a publication (publish_chapter,
// update_author_story): the vault read without the wallet write-back, the story texts'
// limits, and the one write of the sealed vault with the new manifest files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"
#include "native/author/publication.hpp"
#include "native/files/file_ops.hpp"
#include "native/files/state_file_set.hpp"
#include "native/manifests/manifest_history.hpp"

namespace ruded::app {

inline constexpr std::string_view kCreateOrUnlockPublisherFirst = "Create or unlock a publisher identity first.";
inline constexpr std::string_view kStoryDescriptionTooLong = "The story description cannot exceed 1200 characters.";
inline constexpr std::size_t kMaxStoryDescriptionChars = 1200;

// Reads "author.vault" whole ("Create or unlock a publisher identity first." for any read
// failure) and unlocks it ("The publisher passphrase is incorrect." for any failure). The
// record is not written back, whatever it lacks.
[[nodiscard]] async::awaitable<std::expected<author::AuthorVault, std::string>> unlock_publication_vault(
    std::filesystem::path data_dir, std::string_view passphrase);

// A chapter's stored manifest and, when its comic's current manifest lists it (the chapter
// is published), that comic manifest's hash.
struct StoredChapter {
  manifests::SignedChapterManifest chapter;
  Bytes32 manifest_hash{};
  std::optional<Bytes32> comic_hash;  // none: stored but listed by no current comic manifest
};

// The stored manifest of `chapter_id` in "manifests", or nullopt when none is of that chapter
// (whatever keys the vault holds); the loaders' texts.
[[nodiscard]] async::awaitable<std::expected<std::optional<StoredChapter>, std::string>> find_stored_chapter(
    std::filesystem::path data_dir, const author::AuthorVault& vault, Bytes32 chapter_id);

// The summary's length in Unicode scalar values, untrimmed, against 1200.
[[nodiscard]] std::expected<void, std::string> check_story_description(std::string_view summary);

// Creates `directories` under the data directory, seals the vault and writes it first, then
// the files in their order, as one state-file set; the texts of the failing step.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> commit_publication_files(
    std::filesystem::path data_dir, std::string_view passphrase, const author::AuthorVault& vault,
    std::vector<std::string_view> directories, std::vector<files::StateFileEntry> manifest_files, files::FileOps& ops);

// The next comic manifest of a story over its stored head: the story's texts trimmed, the
// author's name only where the publisher is not the author.
[[nodiscard]] author::ComicManifestInput story_manifest_input(const Bytes32& comic_id, std::string title,
                                                            std::string_view summary,
                                                            std::string_view content_language,
                                                            bool publisher_is_author, std::string_view author_name,
                                                            manifests::ComicManifestHead head, std::uint64_t issued_at);

}  // namespace ruded::app
