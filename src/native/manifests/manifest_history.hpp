// Manifest histories: the publisher's chain of publisher manifests and, per comic, its chain
// of comic manifests, loaded from their directories (manifest_files.hpp) and checked before
// anything trusts them. A chain is linear: sequences 1, 2, 3 … with no gap or duplicate, the
// first without `previous`, every later one naming the object hash of the one before.
//
// Publisher history, object by object in sequence order: signature ("signature verification
// failed"), payload version ("invalid protocol object: unsupported version <n>"), then kind
// "publisher-manifest", signed by the root key, the same root key in the payload, this
// publisher's identifier and the chain link, else "Publisher manifest history is invalid or
// forked.". Only the root key signs publisher manifests: a valid delegate is refused.
//
// Comic history: first every object in file-name order through verify_authorized (capability
// SignCatalog, signed_at = its issued_at, lapsed delegations allowed: a delegate that held
// SignCatalog at the manifest's own time still counts), its payload version, then kind
// "comic-manifest" and this publisher's identifier ("Comic manifest history has an invalid
// signature or publisher."); then each comic's chain ("Comic manifest history is invalid or
// forked."). Chains of different comics are independent.
//
// Every failure is all-or-nothing; nothing is cached and nothing on disk changes. Blocking:
// run on the blocking pool. The authority (root key, identifier, delegation and revocation
// lists) is borrowed for the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::manifests {

inline constexpr std::string_view kPublisherHistoryInvalid = "Publisher manifest history is invalid or forked.";
inline constexpr std::string_view kComicHistoryInvalid = "Comic manifest history is invalid or forked.";
inline constexpr std::string_view kComicHistoryForeign = "Comic manifest history has an invalid signature or publisher.";
inline constexpr std::string_view kComicSequenceExhausted = "Comic manifest sequence is exhausted.";

// What the histories need of the open author vault.
struct PublisherAuthority {
  Bytes32 root_public_key{};
  Bytes32 publisher_id{};
  std::span<const identity::SignedDelegation> delegations;
  std::span<const identity::SignedRevocation> revocations;
};

// The authority of a vault payload with `root_secret`, `delegations` and `revocations`; it
// borrows the payload's lists.
template <class VaultPayload>
[[nodiscard]] PublisherAuthority publisher_authority(const VaultPayload& payload) {
  return {identity::vault_root_public_key(payload), identity::vault_publisher_id(payload), payload.delegations,
          payload.revocations};
}

// Comic identifier (ascending bytewise) -> that comic's manifests, position i holding
// sequence i + 1. A comic without stored manifests has no entry.
using ComicManifestHistory = std::map<Bytes32, std::vector<SignedComicManifest>>;

// Where the version after a manifest goes: the next sequence, chained to that manifest by its
// object hash; sequence 1 and no previous one for a first version.
struct ManifestLink {
  std::uint64_t sequence = 1;
  std::optional<Bytes32> previous;
};

// The link after `last`: fails with `exhausted` when its sequence is the largest 64-bit value,
// or with the text of a failed hash.
[[nodiscard]] TextResult<ManifestLink> next_manifest_link(const SignedComicManifest& last, std::string_view exhausted);
[[nodiscard]] TextResult<ManifestLink> next_manifest_link(const SignedPublisherManifest& last,
                                                          std::string_view exhausted);

// Where a new comic manifest goes: its sequence, the hash of the current last version and a
// copy of that version's chapter list (1, none and empty for a comic without history).
struct ComicManifestHead {
  std::uint64_t sequence = 1;
  std::optional<Bytes32> previous;
  std::vector<Bytes32> chapter_manifests;
  friend bool operator==(const ComicManifestHead&, const ComicManifestHead&) = default;
};

[[nodiscard]] TextResult<std::vector<SignedPublisherManifest>> load_publisher_manifest_history(
    const std::filesystem::path& data_dir, const PublisherAuthority& authority);

// `now` is the current time in Unix seconds, the reference for delegations and revocations.
[[nodiscard]] TextResult<ComicManifestHistory> load_comic_manifest_history(const std::filesystem::path& data_dir,
                                                                          const PublisherAuthority& authority,
                                                                          std::uint64_t now);

// The same with `now` read from the system clock; a clock before the epoch fails with the
// clock's text.
[[nodiscard]] TextResult<ComicManifestHistory> load_comic_manifest_history(const std::filesystem::path& data_dir,
                                                                          const PublisherAuthority& authority);

// Fails with the history's error, or "Comic manifest sequence is exhausted." when the last
// sequence is the largest 64-bit value.
[[nodiscard]] TextResult<ComicManifestHead> next_manifest_sequence(const std::filesystem::path& data_dir,
                                                                  const PublisherAuthority& authority,
                                                                  const Bytes32& comic_id, std::uint64_t now);
[[nodiscard]] TextResult<ComicManifestHead> next_manifest_sequence(const std::filesystem::path& data_dir,
                                                                  const PublisherAuthority& authority,
                                                                  const Bytes32& comic_id);

}  // namespace ruded::manifests
