// The restore task of a freshly started data plane, spawned detached by the start: it feeds
// the pending prefetch evidence into the run's provider records, registers every stored
// chapter manifest ("manifests", then "remote-manifests"), and restores the prefetch cache
// (reconciled against the known content, then registered root by root where there is room).
//
// Nothing in it is fatal: each failure shortens one phase and is kept as a registration
// message ("<phase> skipped: <cause>") under its 32-byte key, for the run it was started for
// only (the instance check: generation unchanged and a run present). The three storage
// locks are held for the whole task, so no publication writes "blobs" or "manifests" while
// it decides what the cache may delete; the task itself writes no file but the cache index,
// and deletes only an invalid evidence file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data_plane/start_data_plane.hpp"
#include "native/async/awaitable.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/data_plane.hpp"

namespace ruded::app {

inline constexpr std::string_view kPendingRemotePurchasesDir = "pending-remote-purchases";
inline constexpr std::string_view kEvidenceTooLarge = "The pending prefetch evidence exceeds its size limit.";

struct ManifestLoadSkip {
  std::optional<Bytes32> manifest_hash;  // when the file name is a 64-digit hash
  std::string message;
};

struct DataPlaneManifests {
  std::vector<manifests::SignedChapterManifest> manifests;  // in directory order
  std::vector<ManifestLoadSkip> skipped;
};

// One directory of chapter manifest files ("<hash>.cbor"); a missing directory is empty.
// Blocking.
[[nodiscard]] DataPlaneManifests scan_manifest_directory(const std::filesystem::path& data_directory,
                                                         std::string_view name);

// "manifests" then "remote-manifests", later copies of the same canonical bytes dropped.
// Blocking.
[[nodiscard]] DataPlaneManifests load_data_plane_manifests(const std::filesystem::path& data_directory);

// The signed manifests of "pending-remote-purchases", each named by its object hash, in
// ascending order of file name; the first failure's text. Blocking.
[[nodiscard]] std::expected<std::vector<manifests::SignedChapterManifest>, std::string> read_pending_remote_purchases(
    const std::filesystem::path& data_directory);

// The validated observations of "data-plane-prefetch-evidence.cbor" (none without a file).
// An unusable file is deleted and reads as none; the error is the existence check's text, or
// the failure followed by "; unable to discard invalid pending prefetch evidence: " and the
// deletion's text. Blocking.
[[nodiscard]] std::expected<records::HolderObservations, std::string> read_prefetch_evidence_file(
    const std::filesystem::path& data_directory, std::uint64_t now);

// The task body; never fails.
[[nodiscard]] async::awaitable<void> restore_data_plane(DataPlaneRestoreJob job);

}  // namespace ruded::app
