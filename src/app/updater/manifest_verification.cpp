/*
 * Decides whether an update manifest may be used, from decoding the PEM key to checking the
 * address of each package. A downloaded body goes through open_signed_manifest_envelope, which
 * checks the signature over the decoded manifest; the caller then parses those bytes and hands the
 * result to validate_update_manifest. A stored manifest takes the same two steps inside
 * load_cached_signed_manifest. The remaining functions work on the preferences that steer an
 * offer: the skipped version and the seed behind the rollout bucket. Saving changed preferences is
 * left to the caller.
 */
#include "app/updater/manifest_verification.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "native/crypto/ed25519.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/network/url.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app::updater {
namespace {

// The fixed bytes that must stand before the raw key in the decoded PEM; with the 32 key bytes the
// whole is exactly 44 bytes long.
constexpr std::array<std::uint8_t, 12> kEd25519SpkiHeader = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                             0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kMaxManifestBytes = 65'536;
constexpr std::uint64_t kMaxPackageBytes = 1ULL << 30;

constexpr std::string_view kEnvelopeInvalid = "The signed update manifest envelope is invalid.";
constexpr std::string_view kInvalidPackage = "The signed update manifest contains an invalid package.";

struct PlatformRule {
  std::string_view kind;
  std::string_view ending;
};
// Built on first use and constant from then on. validate_update_manifest needs a row for each
// target name it meets, so a manifest naming a platform that has none is refused as a whole.
// Endings are matched with case: ".appimage" does not satisfy the AppImage row.
const std::map<std::string_view, PlatformRule>& platform_rules() {
  static const std::map<std::string_view, PlatformRule> rules = {
      {"windows-x86_64-nsis", {"nsis", "-setup.exe"}},
      {"android-aarch64-apk", {"apk", ".apk"}},
      {"linux-x86_64-deb", {"deb", ".deb"}},
      {"linux-x86_64-appimage", {"appimage", ".AppImage"}},
  };
  return rules;
}

bool has_visible_character(std::string_view text) { return !text::trim_white_space(text).empty(); }

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace

std::string extract_pem_body(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    const auto end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("-----")) body += line;
    // On a last line without a line end, find gives npos and substr has taken the rest. The loop
    // must stop here, since npos + 1 would wrap to 0 and remove nothing.
    if (end == std::string_view::npos) break;
    pem.remove_prefix(end + 1);
  }
  return body;
}

Outcome<Bytes32> release_verification_key(std::string_view pem) {
  const auto der = encoding::base64_decode(extract_pem_body(pem));
  // The size is tested first, so that the comparison here and the copy below stay inside the
  // decoded bytes.
  if (!der || der->size() != kEd25519SpkiHeader.size() + 32 ||
      !std::equal(kEd25519SpkiHeader.begin(), kEd25519SpkiHeader.end(), der->begin())) {
    return refuse("The embedded release verification key is invalid.");
  }
  Bytes32 key{};
  std::copy(der->begin() + kEd25519SpkiHeader.size(), der->end(), key.begin());
  // Not every 32-byte value encodes a point on the curve, so a well-formed PEM can still hold an
  // unusable key.
  if (!crypto::ed25519_is_curve_point(key)) return refuse("The embedded release verification key is invalid.");
  return key;
}

Outcome<void> verify_manifest_signature(ByteView manifest, ByteView signature, const Bytes32& key) {
  if (signature.size() != crypto::kEd25519SignatureSize) return refuse("The update manifest signature is invalid.");
  if (!crypto::ed25519_verify(key, manifest, signature)) {
    return refuse("The update manifest signature is invalid. No update was installed.");
  }
  return {};
}

Outcome<OpenedEnvelope> open_signed_manifest_envelope(ByteView body, const Bytes32& key) {
  const auto envelope = updater::deserialize_signed_manifest_envelope(as_text(body));
  if (!envelope) return refuse(kEnvelopeInvalid);
  // The schema belongs to the envelope and lies outside the signature, which covers the decoded
  // manifest bytes alone.
  if (envelope->schema != 1) return refuse("The signed update manifest envelope is unsupported.");
  auto manifest = encoding::base64_decode(envelope->manifest);
  if (!manifest) return refuse(kEnvelopeInvalid);
  // Bounds the decoded bytes, not the longer base64 text, before the signature is checked over
  // them.
  if (manifest->empty() || manifest->size() > kMaxManifestBytes) {
    return refuse("The signed update manifest has an invalid size.");
  }
  auto signature = encoding::base64_decode(envelope->signature);
  if (!signature) return refuse(kEnvelopeInvalid);
  if (auto verified = verify_manifest_signature(*manifest, *signature, key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return OpenedEnvelope{std::move(*manifest), std::move(*signature)};
}

// select_update_candidate appends the returned name to the updates directory, so it has to be one
// plain file name.
Outcome<std::string> validate_package_url(std::string_view url) {
  const auto parsed = network::parse_url(url);
  if (!parsed) return refuse("The update package URL is invalid.");
  const auto segments = parsed->path_segments();
  if (parsed->has_opaque_path() || segments.empty()) return refuse("The update package filename is invalid.");
  const std::string& name = segments.back();
  // Refuses ".." anywhere in the name, so "a..b.deb" fails as well as "..".
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return refuse("The update package filename is invalid.");
  }
  return name;
}

Outcome<void> validate_update_manifest(const UpdateManifest& manifest, const UpdateContext& context,
                                       const UpdatePreferences& preferences) {
  if (manifest.schema != 1 || manifest.role != context.role || manifest.published_at == 0 ||
      !has_visible_character(manifest.release_notes) || manifest.rollout_percentage > 100) {
    return refuse("The signed update manifest is invalid or unsupported.");
  }
  const auto version = parse_semantic_version(manifest.version);
  if (!version) return refuse("The signed update manifest contains an invalid version.");
  // The history matters only while it is ahead of the running version. With 1.4.0 seen and 1.2.0
  // running, a manifest for 1.3.0 is refused as a replay; one for 1.2.0 or 1.1.0 passes here, but
  // select_update_candidate does not offer it because it is not newer.
  if (preferences.highest_seen_version) {
    const auto highest = parse_semantic_version(*preferences.highest_seen_version);
    if (!highest) return refuse("The local update history is invalid.");
    if (compare_versions(*version, *highest) < 0 && compare_versions(*version, context.running) > 0) {
      return refuse("An older signed update manifest was replayed. No update was installed.");
    }
  }
  // The closing slash makes the version match whole: a package under "native-v1.4.0-rc/" does not
  // pass for version 1.4.0.
  const std::string release_path = "/releases/native-v" + manifest.version + "/";
  const std::string package_prefix = "ruded-" + context.role + "-";
  // Every target is checked, not just this platform's, so one bad entry refuses the manifest. An
  // empty list passes here; select_update_candidate reports the missing package.
  for (const auto& [platform, artifact] : manifest.targets) {  // ascending bytewise order
    auto name = validate_package_url(artifact.url);
    if (!name) return std::unexpected(std::move(name.error()));
    const auto rule = platform_rules().find(platform);
    if (rule == platform_rules().end() || artifact.kind != rule->second.kind || artifact.size == 0 ||
        artifact.size > kMaxPackageBytes || !encoding::is_lower_hex64(artifact.sha256) ||
        !name->ends_with(rule->second.ending)) {
      return refuse(kInvalidPackage);
    }
    const auto url = network::parse_url(artifact.url);  // parsed above, so it parses
    if (url->scheme() != "https" || url->host() != context.update_host || !url->path().starts_with(release_path) ||
        !name->starts_with(package_prefix)) {
      return refuse("The signed update package is outside the trusted release repository.");
    }
  }
  return {};
}

// The stored copy gets the signature check and the field checks again on each use, because the
// running version and the history it is judged against may have changed since it was saved.
// check_for_update answers a failure here by asking the network.
Outcome<UpdateManifest> load_cached_signed_manifest(const updater::CachedSignedManifest& cached,
                                                    const UpdateContext& context, const UpdatePreferences& preferences,
                                                    const Bytes32& key) {
  const auto manifest_bytes = encoding::base64_decode(cached.manifest);
  if (!manifest_bytes) return refuse("The cached update manifest is invalid.");
  const auto signature = encoding::base64_decode(cached.signature);
  if (!signature) return refuse("The cached update signature is invalid.");
  if (auto verified = verify_manifest_signature(*manifest_bytes, *signature, key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto manifest = updater::deserialize_update_manifest(as_text(*manifest_bytes));
  if (!manifest) return refuse("The cached update manifest is invalid.");
  if (auto valid = validate_update_manifest(*manifest, context, preferences); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*manifest);
}

void ensure_rollout_seed(UpdatePreferences& preferences, const std::filesystem::path& data_directory, std::uint64_t now,
                         std::uint64_t process_id) {
  // An existing seed must stay as it is: a new one would move this installation to another rollout
  // bucket.
  if (preferences.rollout_seed) return;
  const std::string text = "ruded-update:" + text::utf8_lossy(data_directory.native()) + ":" + std::to_string(now) +
                           ":" + std::to_string(process_id);
  preferences.rollout_seed = encoding::hex_encode(crypto::sha256(as_bytes(text)));
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

void clear_skip_on_manual_check(UpdatePreferences& preferences, std::string_view version, bool manual) {
  if (manual && preferences.skipped_version && *preferences.skipped_version == version) {
    preferences.skipped_version.reset();
  }
}

// Hashes the seed's text, not the bytes its hex digits stand for. Digest bytes 18 and 52 give 18 *
// 256 + 52 = 4660, so bucket 60. As 65,536 is not a multiple of 100, buckets 0 to 35 come up very
// slightly more often.
unsigned rollout_bucket(std::string_view seed) {
  const Bytes32 digest = crypto::sha256(as_bytes(seed));
  return (static_cast<unsigned>(digest[0]) * 256U + digest[1]) % 100U;
}

}  // namespace ruded::app::updater
