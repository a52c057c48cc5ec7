// Maintenance of a local blob directory outside the BlobStore interface: deleting one blob,
// and deleting every blob not in a keep set (the data plane's prefetch cache keeps its files
// matching its index this way). Only unmistakable blobs are ever deleted: a regular file
// named by the 64 lower-case hex digits of a hash, in the subdirectory named by its first
// two. Temporary files of writes in progress, foreign or misplaced files, links and deeper
// directories are left alone. No lock is taken; a caller that must not lose a blob being
// written keeps its hash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::storage {

// The 32 bytes a hex text spells (either case). Invalid protocol object "invalid blob hash"
// for an odd length or a non-hex character, "blob hash must be 32 bytes" for another length.
[[nodiscard]] Result<Bytes32> parse_blob_hash(std::string_view text);

// The hash a temporary blob file name carries ("<64 lower-case hex>.tmp-<digits>-<digits>",
// in the subdirectory named by its first two characters), or nothing.
[[nodiscard]] std::optional<Bytes32> parse_temp_blob_name(std::string_view file_name,
                                                          std::string_view subdirectory_name);

// Deletes the blob's file: true when deleted, false when it (or its subdirectory) did not
// exist, else the I/O error. Blocking form and its step on the blocking pool.
[[nodiscard]] Result<bool> remove_local_blob_blocking(const std::filesystem::path& root, const Bytes32& hash,
                                                      files::FileOps& ops = files::system_file_ops());
[[nodiscard]] async::awaitable<Result<bool>> remove_local_blob(std::filesystem::path root, Bytes32 hash,
                                                               files::FileOps& ops = files::system_file_ops());

// Deletes every blob file under root whose hash is not kept and returns the deleted hashes
// in the order of deletion. A missing root is nothing to prune. Any listing, type or
// deletion failure ends the call with the I/O error (what was deleted stays deleted).
// Directories are read one entry at a time; one step on the blocking pool.
[[nodiscard]] Result<std::vector<Bytes32>> prune_local_blobs_blocking(const std::filesystem::path& root,
                                                                      const std::set<Bytes32>& keep,
                                                                      files::FileOps& ops = files::system_file_ops());
// Removes every temporary file of a write under root (parse_temp_blob_name), which only a
// write that never finished leaves: call it only while no write can be in progress (the
// start-up sweep, holding the data folder). A file that cannot be removed, or a listing that
// fails, is left for a later sweep; returns the count removed. Blocking.
[[nodiscard]] std::size_t remove_blob_temporaries_blocking(const std::filesystem::path& root,
                                                           files::FileOps& ops = files::system_file_ops());

[[nodiscard]] async::awaitable<Result<std::vector<Bytes32>>> prune_local_blobs(
    std::filesystem::path root, std::set<Bytes32> keep, files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::storage
