// append_staged_chunk: one Base64 chunk of a staged upload appended to its staging file;
// append_staged_bytes: the same for a chunk that crossed the bridge as bytes.
// The staging file is created empty when the transfer begins (through write_state_file) and
// is never created here, so a missing file means the transfer has ended. Its length is the
// only progress record. The file steps run as one step on the runtime's blocking pool.
// No lock is taken: callers serialise the appends of one transfer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::files {

inline constexpr std::string_view kStartTransferAgain = "Start the file transfer again.";

// Whether each chunk is synced to the disk before its append answers. A transfer whose file
// is consumed whole within the run (a chapter page's source) needs no chunk synced.
enum class ChunkSync { EachChunk, None };

// Checks, in this order, each failing with the text given: 1..699,052 characters of text,
// strict standard Base64 and 1..524,288 decoded bytes (invalid_chunk_text, file untouched);
// the staging file's metadata ("Start the file transfer again."); current length + chunk
// within `limit`, which may be reached exactly (too_large_text, file untouched). Then opens
// the file for appending, writes the chunk, syncs it unless `sync` says not, and closes it (a
// failure there gives the I/O error's text and may leave part of the chunk written). Returns
// the new length. The views must stay valid until the returned awaitable completes.
[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> append_staged_chunk(
    std::filesystem::path staging_file, std::string_view chunk_base64, std::string_view invalid_chunk_text,
    std::string_view too_large_text, std::uint64_t limit, ChunkSync sync = ChunkSync::EachChunk,
    FileOps& ops = system_file_ops());

// The chunk's bytes themselves: 1..524,288 of them (invalid_chunk_text otherwise, file
// untouched), then as append_staged_chunk. The bytes must stay valid until the returned
// awaitable completes.
[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> append_staged_bytes(
    std::filesystem::path staging_file, ByteView chunk, std::string_view invalid_chunk_text,
    std::string_view too_large_text, std::uint64_t limit, ChunkSync sync = ChunkSync::EachChunk,
    FileOps& ops = system_file_ops());

}  // namespace ruded::files
