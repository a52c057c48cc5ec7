/*
 * Appends one chunk to a staging file, with the input checks placed before any file work. The
 * Base64 form bounds and decodes the text, then passes the bytes to the byte form, which does the
 * rest. The answer is the length measured before the write plus the chunk size, not a second
 * measurement, so overlapping appends to one file would give wrong lengths.
 */
#include "native/files/staged_chunk.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "native/encoding/base64.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/transfer_limits.hpp"

namespace ruded::files {

async::awaitable<std::expected<std::uint64_t, std::string>> append_staged_chunk(
    std::filesystem::path staging_file, std::string_view chunk_base64, std::string_view invalid_chunk_text,
    std::string_view too_large_text, std::uint64_t limit, ChunkSync sync, FileOps& ops) {
  using Answer = std::expected<std::uint64_t, std::string>;
  const auto refuse = [](std::string_view text) { return Answer(std::unexpect, text); };

  if (chunk_base64.empty() || chunk_base64.size() > kMaxChunkBase64Chars) co_return refuse(invalid_chunk_text);
  const std::optional<Bytes> chunk = encoding::base64_decode(chunk_base64);
  if (!chunk) co_return refuse(invalid_chunk_text);
  // The decoded bytes belong to this frame, which stays suspended here until the append ends, so
  // the view remains valid.
  co_return co_await append_staged_bytes(std::move(staging_file), *chunk, invalid_chunk_text, too_large_text, limit,
                                         sync, ops);
}

async::awaitable<std::expected<std::uint64_t, std::string>> append_staged_bytes(
    std::filesystem::path staging_file, ByteView chunk, std::string_view invalid_chunk_text,
    std::string_view too_large_text, std::uint64_t limit, ChunkSync sync, FileOps& ops) {
  using Answer = std::expected<std::uint64_t, std::string>;
  const auto refuse = [](std::string_view text) { return Answer(std::unexpect, text); };
  // Needed after decoding too: 699,052 characters without padding decode to 524,289 bytes, one too
  // many.
  if (chunk.empty() || chunk.size() > kMaxChunkBytes) co_return refuse(invalid_chunk_text);

  co_return co_await run_blocking_io([&]() -> Answer {
    auto current = ops.size(staging_file);
    if (!current) return refuse(kStartTransferAgain);
    // Tested by subtraction because the sum itself could wrap to a small number and pass the limit
    // check below.
    if (*current > std::numeric_limits<std::uint64_t>::max() - chunk.size()) return refuse(too_large_text);
    const std::uint64_t next = *current + chunk.size();
    if (next > limit) return refuse(too_large_text);

    auto fd = ops.open(staging_file, OpenMode::AppendExisting);
    if (!fd) return Answer(std::unexpect, fd.error().display());
    FileCloser file(ops, *fd);
    if (auto written = write_all(ops, *fd, chunk); !written) return Answer(std::unexpect, written.error().display());
    if (sync == ChunkSync::EachChunk) {
      if (auto synced = ops.sync(*fd); !synced) return Answer(std::unexpect, synced.error().display());
    }
    // Closed explicitly so that a close error is reported instead of the new length.
    if (auto closed = file.close(); !closed) return Answer(std::unexpect, closed.error().display());
    return next;
  });
}

}  // namespace ruded::files
