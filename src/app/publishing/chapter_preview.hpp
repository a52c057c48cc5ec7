// The author's offline preview of a published chapter, read back from the local "blobs"
// directory and decrypted page by page:
//
//   prepare_author_chapter_preview  finds the chapter's stored manifest, checks that it is
//                                   this publisher's and that every page blob is in the
//                                   local directory (else kChapterPagesMissing, or
//                                   kChapterPagesHosted when the absent ones are on hosted
//                                   storage), and installs a new preview session
//                                   (replacing any other) under the next render id
//   load_author_preview_page_chunk  at most 512 KiB of one decrypted page from `offset`; a
//                                   page other than the cached one must start at 0, and the
//                                   last chunk of a page drops it
//   stop_author_chapter_preview     empties the slot
//
// A session keeps the manifest, the publisher id and that chapter's key only, never the
// vault's root secret; the key wipes itself when the session is replaced or stopped. A vault
// without the chapter's key still prepares; its pages then fail at the chunk. The preparation
// holds the publisher operation lock only while it opens the vault (which may write the vault
// back with a new wallet), and releases it before it takes the preview slot. Coroutines on
// the Runtime; the slot's mutex serialises the chunk reads and the stops.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/files/file_chunk.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::app {

inline constexpr std::string_view kLocalChapterUnavailable = "The local chapter is unavailable.";
inline constexpr std::string_view kLocalChapterForeign = "The local chapter belongs to another publisher.";
inline constexpr std::string_view kPreviewExpired = "This Author preview session has expired.";
inline constexpr std::string_view kPreviewPageMissing = "The requested Author page does not exist.";
inline constexpr std::string_view kPreviewChunksInOrder = "Author page chunks must be loaded in order.";
inline constexpr std::string_view kPreviewOffsetInvalid = "Author page chunk offset is invalid.";
inline constexpr std::string_view kChapterPagesMissing =
    "This chapter's pages are not on this device, because a backup holds no page images: copy the blobs folder "
    "of the device that published it into this device's data folder.";
inline constexpr std::string_view kChapterPagesHosted =
    "This chapter's pages are on hosted storage, not on this device, so the local preview cannot show them.";
inline constexpr std::uint64_t kPreviewChunkBytes = files::kMaxChunkBytes;

struct PreviewSession {
  manifests::SignedChapterManifest manifest;
  std::optional<std::uint64_t> cached_page;
  std::filesystem::path data_dir;
  Bytes32 publisher_id{};
  std::optional<crypto::SecretKey32> chapter_key;
  Bytes page;
  std::uint64_t render_id = 0;
};

[[nodiscard]] async::awaitable<std::expected<contract::ChapterPreview, std::string>> prepare_author_chapter_preview(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string_view passphrase,
    std::string chapter_id);

[[nodiscard]] async::awaitable<std::expected<FileChunk, std::string>> load_author_preview_page_chunk(
    AuthorNetworkState& author_network, std::uint64_t render_id, std::uint64_t page_index, std::uint64_t offset);

[[nodiscard]] async::awaitable<void> stop_author_chapter_preview(AuthorNetworkState& author_network);

}  // namespace ruded::app
