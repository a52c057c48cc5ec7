// The commands that bring a chapter page's source image into the core in Base64 chunks
// before stage_chapter_page converts it. Each import is one source staging file
// "chapter-imports/<token>.source", created empty by begin, grown only by appends, removed by
// discard or by staging; it is the only state, and it lasts until the next start, which
// sweeps it away with the page that held the token (app/shell/left_over_transfers.hpp).
// Tokens of either letter case name the lower-case file.
//
//   begin_chapter_page_import    a new import token over an empty staging file
//   stage_chapter_page_chunk     appends one chunk of at most 512 KiB, as Base64 text or as
//                                the bytes the call carries; the new length (at most 50 MiB
//                                in all)
//   discard_chapter_page_import  removes the staging file; a malformed token or a missing
//                                file is success
//
// The chunks are not synced one by one: an import's one flush is the staged page's, written
// by stage_chapter_page through write_state_file. A source file is only ever read whole by the
// staging that deletes it within the same run, and the page never goes back to an import after
// a restart (it begins its imports anew), so a source that a crash cut short is not staged;
// syncing each 512 KiB chunk only made the page wait for the disk under the publisher lock.
//
// Each holds the publisher operation lock for its whole run, so imports, stagings and draft
// changes never interleave; none refuses while the Author Onion Service runs (the service
// never reads these files). Coroutines on the Runtime; the file work runs on its blocking
// pool. Failures are the sentences below or the system's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/argument_decoding.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

inline constexpr std::string_view kSourcePageSuffix = ".source";
inline constexpr std::string_view kSourcePageChunkInvalid = "The source page chunk is invalid.";
inline constexpr std::string_view kSourcePageSizeInvalid = "Each source page must be between 1 byte and 50 MiB.";

// data_dir / "chapter-imports" / (lower-case token + ".source"), or nullopt for a text that
// is not 64 hex digits.
[[nodiscard]] std::optional<std::filesystem::path> source_page_path(const std::filesystem::path& data_dir,
                                                                    std::string_view import_token);

[[nodiscard]] async::awaitable<std::expected<std::string, std::string>> begin_chapter_page_import(
    AuthorNetworkState& author_network, std::filesystem::path data_dir);

[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> stage_chapter_page_chunk(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string import_token,
    commands::ChunkArgument chunk);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_chapter_page_import(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string import_token);

}  // namespace ruded::app
