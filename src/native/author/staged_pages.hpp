// Staged chapter pages: every imported page image, once converted, waits in
// "chapter-imports" of the application data directory as "<token>.page" until a chapter is
// published from it or no draft names it any more (or, unnamed by any saved draft, until
// the next start of the application sweeps it).
//
// File: the source image's length as an 8-byte big-endian integer (1 to 52,428,800), then
// the converted page (1 to 67,108,819 bytes, so its encrypted blob stays within 64 MiB):
// 9 to 67,108,827 bytes in all. Token: the lower-case hex SHA-256 of the whole file, so the
// file proves its own integrity and one page staged twice lands in one file. Readers take a
// token in either case and open the lower-case name.
//
// The operations take no lock: the publishing commands hold `publication_lock` and
// `publisher_lock` so that nothing is deleted while it is read. They are coroutines on the
// Runtime; the file work runs on its blocking pool. Failures are the user-facing sentences
// below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/content/paid_page.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/author/author_draft.hpp"

namespace ruded::author {

inline constexpr std::string_view kChapterImportsDir = "chapter-imports";
inline constexpr std::string_view kStagedPageSuffix = ".page";
inline constexpr std::size_t kStagedPagePrefixSize = 8;
inline constexpr std::uint64_t kMaxStagedSourceSize = 52'428'800;  // 50 MiB
inline constexpr std::size_t kMaxConvertedPageSize = content::kMaxPaidPagePlaintextSize;         // 67,108,819
inline constexpr std::size_t kMinStagedPageFileSize = kStagedPagePrefixSize + 1;                  // 9
inline constexpr std::size_t kMaxStagedPageFileSize = kStagedPagePrefixSize + kMaxConvertedPageSize;  // 67,108,827

inline constexpr std::string_view kStagedPageTokenInvalid = "A staged chapter page token is invalid.";
inline constexpr std::string_view kStagedPageUnavailable = "A staged chapter page is unavailable.";
inline constexpr std::string_view kStagedPageIntegrityFailed = "A staged chapter page failed integrity validation.";
inline constexpr std::string_view kStagedPageSizeInvalid = "A staged chapter page size is invalid.";
inline constexpr std::string_view kConvertedPageTooLarge = "The converted page exceeds the 64 MiB encrypted page limit.";

struct StagedChapterPage {
  std::uint64_t source_size = 0;
  Bytes converted_page;
};

// A staged page file as the staging command writes it.
struct StagedPageFile {
  std::string token;  // 64 lower-case hex digits
  Bytes contents;
};

// The one way a token becomes a path: data_dir / "chapter-imports" / (token in lower case +
// ".page") for a token of exactly 64 characters of 0-9, a-f, A-F; nullopt for any other text.
[[nodiscard]] std::optional<std::filesystem::path> staged_page_path(const std::filesystem::path& data_dir,
                                                                    std::string_view token);

// Opens a staged page file for reading without waiting on it and checks what it is (links are
// followed): nullopt for a FIFO, device, socket or directory of that name, which a blocking
// open or read would wait on for ever; the system's error when nothing can be opened. The
// descriptor is the system's: read and close it through system_file_ops() or a FileOps that
// wraps it.
[[nodiscard]] Result<std::optional<int>> open_staged_page(const std::filesystem::path& path);

// The file for a converted page of an uploaded source of `source_size` bytes; fails with
// kConvertedPageTooLarge when the conversion is longer than 67,108,819 bytes.
[[nodiscard]] std::expected<StagedPageFile, std::string> make_staged_page_file(std::uint64_t source_size,
                                                                               ByteView converted_page);

// Reads a staged page back, checking in order: the token's form (no file touched), that the
// file is a regular file that can be read (kStagedPageUnavailable), its length (a file over 67,108,827 bytes is
// refused before it is read) and digest (kStagedPageIntegrityFailed), and its size prefix
// (kStagedPageSizeInvalid). The file is never changed.
[[nodiscard]] async::awaitable<std::expected<StagedChapterPage, std::string>> load_staged_chapter_page(
    std::filesystem::path data_dir, std::string token);

// Deletes the staged page of each of `tokens` that is a valid token and that none of the
// drafts names. Tokens are compared in lower case and the lower-case file is deleted, so a
// page a draft still names is never removed, whatever letter case either side used. Only
// the pages of `tokens` are considered (no sweep; ".source" uploads are never touched); a
// deletion that fails (the file already gone, no permission) is skipped. Never fails.
[[nodiscard]] async::awaitable<void> clean_chapter_imports(std::filesystem::path data_dir,
                                                           std::vector<std::string> tokens,
                                                           std::vector<AuthorDraft> drafts);

// Loads the stored drafts, then does what clean_chapter_imports does; when the drafts
// cannot be loaded, deletes nothing and returns the load's error text.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> release_staged_pages(std::filesystem::path data_dir,
                                                                                      std::vector<std::string> tokens);

}  // namespace ruded::author
