// The updater's JSON records of the update service and of its file. Read only (from the
// update service): SignedManifestEnvelope, UpdateManifest, UpdateArtifact. Read and written:
// UpdatePreferences, the whole of "updater.json", with its CachedSignedManifest. The results
// of check_for_update, download_update and apply_update and the payload of
// "ruded://update-progress" are the pages' (updater_contract.hpp).
//
// Every reader is strict: a key the record does not declare fails ("unknown field `k`,
// expected one of …"), a key given twice fails, a required key missing or null fails, an
// integer must be a plain number within its width, only the object form is read and a
// leading byte-order mark fails. An optional key of UpdatePreferences
// that is missing or null reads as absent, so `{}` is the preferences of a fresh install.
// The diagnostics name the record ("struct UpdateManifest"); the updater replaces them by
// its own sentences. Written texts are compact, every key present, absent values null:
//   {"lastCheckedAt":null,"skippedVersion":null,"highestSeenVersion":null,"rolloutSeed":null,"cachedManifest":null}
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "native/error/native_error.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_document.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::updater {

using records::decode_json;
using records::field;
using records::For;
using records::JsonDocument;
using records::JsonView;
using records::null_when_absent;
using records::record;
using records::to_json_text;
using records::UnknownKeys;

struct SignedManifestEnvelope {
  std::uint8_t schema = 0;
  std::string manifest;   // Base64 of the UpdateManifest JSON bytes
  std::string signature;  // Base64 of their Ed25519 signature
  friend bool operator==(const SignedManifestEnvelope&, const SignedManifestEnvelope&) = default;
};
constexpr auto describe(For<SignedManifestEnvelope>) {
  using R = SignedManifestEnvelope;
  return record<R>("SignedManifestEnvelope", UnknownKeys::Refuse, field("schema", &R::schema),
                   field("manifest", &R::manifest), field("signature", &R::signature));
}

struct UpdateArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string kind;
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};
constexpr auto describe(For<UpdateArtifact>) {
  using R = UpdateArtifact;
  return record<R>("UpdateArtifact", UnknownKeys::Refuse, field("url", &R::url), field("sha256", &R::sha256),
                   field("size", &R::size), field("kind", &R::kind));
}

struct UpdateManifest {
  std::uint8_t schema = 0;
  std::string role;
  std::string version;
  std::uint64_t published_at = 0;
  std::string release_notes;
  std::uint8_t rollout_percentage = 0;
  std::map<std::string, UpdateArtifact> targets;  // by platform key; a repeated key keeps the later
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};
constexpr auto describe(For<UpdateManifest>) {
  using R = UpdateManifest;
  return record<R>("UpdateManifest", UnknownKeys::Refuse, field("schema", &R::schema), field("role", &R::role),
                   field("version", &R::version), field("publishedAt", &R::published_at),
                   field("releaseNotes", &R::release_notes), field("rolloutPercentage", &R::rollout_percentage),
                   field("targets", &R::targets));
}

struct CachedSignedManifest {
  std::string manifest;
  std::string signature;
  friend bool operator==(const CachedSignedManifest&, const CachedSignedManifest&) = default;
};
constexpr auto describe(For<CachedSignedManifest>) {
  using R = CachedSignedManifest;
  return record<R>("CachedSignedManifest", UnknownKeys::Refuse, field("manifest", &R::manifest),
                   field("signature", &R::signature));
}

struct UpdatePreferences {
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::string> skipped_version;
  std::optional<std::string> highest_seen_version;
  std::optional<std::string> rollout_seed;
  std::optional<CachedSignedManifest> cached_manifest;
  friend bool operator==(const UpdatePreferences&, const UpdatePreferences&) = default;
};
constexpr auto describe(For<UpdatePreferences>) {
  using R = UpdatePreferences;
  return record<R>("UpdatePreferences", UnknownKeys::Refuse,
                   field("lastCheckedAt", &R::last_checked_at, null_when_absent),
                   field("skippedVersion", &R::skipped_version, null_when_absent),
                   field("highestSeenVersion", &R::highest_seen_version, null_when_absent),
                   field("rolloutSeed", &R::rollout_seed, null_when_absent),
                   field("cachedManifest", &R::cached_manifest, null_when_absent));
}

namespace detail {
inline bool holds_array(JsonView value) {
  if (value.is(JsonView::Kind::Array)) return true;
  if (!value.is(JsonView::Kind::Object)) return false;
  for (const auto& entry : value.entries()) {
    if (holds_array(entry.value)) return true;
  }
  return false;
}

// One whole JSON text in the object form only. The JSON parser skips a leading byte-order
// mark and the record core also reads a record from an array of its values; neither is a
// form these records are written in, so a signed text has exactly one reading.
template <class T>
[[nodiscard]] Result<T> decode_updater_record(std::string_view json) {
  if (json.starts_with("\xEF\xBB\xBF")) return fail(NativeError::json("a byte-order mark is not JSON"));
  auto document = JsonDocument::parse(json);
  if (!document) return std::unexpected(std::move(document.error()));
  if (holds_array(document->root())) return fail(NativeError::json("invalid type: sequence, expected a map"));
  return decode_json<T>(document->root());
}
}  // namespace detail

// The readers, each over one whole JSON text (white space around the value allowed).
[[nodiscard]] inline Result<SignedManifestEnvelope> deserialize_signed_manifest_envelope(std::string_view json) {
  return detail::decode_updater_record<SignedManifestEnvelope>(json);
}
[[nodiscard]] inline Result<UpdateManifest> deserialize_update_manifest(std::string_view json) {
  return detail::decode_updater_record<UpdateManifest>(json);
}
[[nodiscard]] inline Result<UpdatePreferences> deserialize_update_preferences(std::string_view json) {
  return detail::decode_updater_record<UpdatePreferences>(json);
}
// The bytes of "updater.json".
[[nodiscard]] inline std::string serialize_update_preferences(const UpdatePreferences& preferences) {
  return to_json_text(preferences);
}

}  // namespace ruded::app::updater

// One copy of each JSON writer, in updater_records.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::updater::SignedManifestEnvelope);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::updater::UpdateArtifact);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::updater::UpdateManifest);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::updater::CachedSignedManifest);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::updater::UpdatePreferences);
