// What the updater trusts: a manifest signed with the release key built into the program,
// whose every field and package address checks out. Each failure is one fixed sentence the
// page shows; the ones about authenticity end with "No update was installed.".
//
// Pure functions (ensure_rollout_seed reads the process id); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/updater/semver.hpp"
#include "app/updater/updater_records.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app::updater {

template <class T>
using Outcome = std::expected<T, std::string>;

// The running installation as the checks see it.
struct UpdateContext {
  std::string role;  // "author" or "reader"
  SemanticVersion running;
  std::string update_host;  // the release host name, compared with the parsed package URL's host
};

// The PEM body lines (those not starting with "-----"), joined; "\r\n" line ends allowed.
[[nodiscard]] std::string extract_pem_body(std::string_view pem);
// An Ed25519 SubjectPublicKeyInfo PEM; "The embedded release verification key is invalid."
[[nodiscard]] Outcome<Bytes32> release_verification_key(std::string_view pem);

struct OpenedEnvelope {
  Bytes manifest;   // the signed UpdateManifest JSON bytes, 1 to 65,536
  Bytes signature;  // 64 bytes, verified
};
[[nodiscard]] Outcome<OpenedEnvelope> open_signed_manifest_envelope(ByteView body, const Bytes32& key);
[[nodiscard]] Outcome<void> verify_manifest_signature(ByteView manifest, ByteView signature, const Bytes32& key);

[[nodiscard]] Outcome<void> validate_update_manifest(const updater::UpdateManifest& manifest,
                                                     const UpdateContext& context,
                                                     const updater::UpdatePreferences& preferences);
// The package file name: the last segment of the parsed URL's path, as serialised.
[[nodiscard]] Outcome<std::string> validate_package_url(std::string_view url);

[[nodiscard]] Outcome<updater::UpdateManifest> load_cached_signed_manifest(
    const updater::CachedSignedManifest& cached, const UpdateContext& context,
    const updater::UpdatePreferences& preferences, const Bytes32& key);

// Creates the rollout seed once: SHA-256 of "ruded-update:<data dir>:<now>:<pid>".
void ensure_rollout_seed(updater::UpdatePreferences& preferences, const std::filesystem::path& data_directory,
                         std::uint64_t now, std::uint64_t process_id);
[[nodiscard]] std::uint64_t current_process_id();

void clear_skip_on_manual_check(updater::UpdatePreferences& preferences, std::string_view version, bool manual);

// The rollout bucket, 0 to 99, of a seed text: the first two digest bytes of its SHA-256.
[[nodiscard]] unsigned rollout_bucket(std::string_view seed);

}  // namespace ruded::app::updater
