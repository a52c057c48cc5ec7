// The data plane's three state files in the application data directory, each one canonical
// CBOR record (records/data_plane.hpp) of at most 4 MiB:
//   "data-plane-prefetch-evidence.cbor"  PendingPrefetchEvidence: read by the restore, never written
//   "data-plane-cache.cbor"              CacheIndex: the prefetch cache's index (prefetch_cache_file.hpp)
//   "data-plane-providers.cbor"          ProviderRecordStore: written by the evidence save,
//                                        read by the start
// A file over the limit is never read and an encoding over it never written. The provider
// records file is owned here: the load always yields a usable store, deleting a file that
// is too large or unusable without a word. File work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/data_plane.hpp"

namespace ruded::app {

// The limit of all three files, each read and written whole.
inline constexpr std::uint64_t kStateFileSizeLimit = 4'194'304;
inline constexpr std::string_view kPrefetchEvidenceFile = "data-plane-prefetch-evidence.cbor";
inline constexpr std::string_view kProviderRecordsFile = "data-plane-providers.cbor";

// What reading one of the files found: no file (neither flag nor bytes), a file over the
// limit (never read), or its bytes.
struct StateFileRead {
  bool oversized = false;
  std::optional<Bytes> bytes;
};

// One of the files, read whole when it is within the limit, in the calling thread (call it on
// the blocking pool). A file missing when looked at or gone before it is read is no file.
[[nodiscard]] Result<StateFileRead> read_state_file_within_limit(files::FileOps& ops,
                                                                 const std::filesystem::path& path);

inline constexpr std::size_t kMaxRootObservations = 64;
inline constexpr std::size_t kMaxPendingObservations = 4'096;

// The canonical reader of the evidence file's bytes.
[[nodiscard]] Result<records::PendingPrefetchEvidence> read_pending_prefetch_evidence(ByteView bytes);

// The observations with stale (older than 86,400 s) and future (beyond now + 300 s) ones
// dropped, and roots left empty removed; or the first rule broken: a zero root, more than
// 64 observations under a root (counted before dropping), a zero endpoint ID, more than
// 4,096 kept in all.
[[nodiscard]] std::expected<records::HolderObservations, std::string> validate_pending_prefetch_evidence(
    const records::PendingPrefetchEvidence& evidence, std::uint64_t now);

// The store kept in "data-plane-providers.cbor", pruned at the current time; the empty store
// when there is no file, or when the file was too large, not canonical or broke the store's
// rules (it is deleted then). Fails with the file system's text when the file cannot be
// looked at, read or deleted.
[[nodiscard]] async::awaitable<std::expected<records::ProviderRecordStore, std::string>> load_provider_records(
    std::filesystem::path data_directory, files::FileOps& ops = files::system_file_ops());

// Deletes "data-plane-providers.cbor"; a missing file counts as deleted.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> remove_provider_records_file(
    std::filesystem::path data_directory, files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
