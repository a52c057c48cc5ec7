// Whether the public files of a publisher backup all belong to one publisher and are all
// authorized by its root key K (P = SHA-256(K) being the publisher identifier):
//
//   every object            its payload's publisher_id is P
//   publisher manifest      signed by K, root_public_key K, publisher_id SHA-256(K)
//   delegation              verify_key_delegation accepts it for K
//   revocation              verify_revocation accepts it for K
//   comic manifest          signed by K, or by the delegate of an accepted delegation of the
//   chapter manifest        same backup holding SignCatalog (comic) / SignChapter (chapter)
//
// Delegation lifetimes are not compared with the clock and revocations withdraw nothing
// here: a backup restores what the publisher had. Every delegation of the backup counts,
// wherever its path sorts, because the signers are judged only after all files were seen.
//
// The per-file step (check_namespace_authorizations) and the final step
// (authorize_manifest_signers) are shared by the export, which runs them while it collects
// the namespace, and by the validators of a backup to be restored. Failures are the texts
// below, or the display text of the delegation or revocation check that refused.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "native/backup/backup_object.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/delegation.hpp"

namespace ruded::backup {

inline constexpr std::string_view kInvalidPublisherObject = "The backup contains an invalid publisher object.";
inline constexpr std::string_view kCorruptPublisherObject = "The backup contains a corrupt publisher object.";
inline constexpr std::string_view kUnauthorizedPublisherManifest =
    "The backup contains an unauthorized publisher manifest.";
inline constexpr std::string_view kUnauthorizedDelegatedObject =
    "The backup contains an unauthorized delegated object.";

// What a delegate must hold to have signed one comic or chapter manifest.
struct ManifestSigner {
  Bytes32 signer_public_key{};
  records::Capability capability = records::Capability::SignCatalog;
};

// An accepted delegation, as far as the signer rule reads it.
struct AcceptedDelegation {
  Bytes32 delegate_public_key{};
  std::vector<records::Capability> capabilities;
};

// What the per-file step gathers for the final step, for one check.
struct NamespaceAuthority {
  std::vector<AcceptedDelegation> delegations;  // in the order met
  std::vector<ManifestSigner> signers;          // in the order met
};

// The per-file step for an object that passed check_backup_object: verifies a delegation or
// revocation against the root key (collecting an accepted delegation), checks a publisher
// manifest, and records the signer of a comic or chapter manifest.
[[nodiscard]] std::expected<void, std::string> check_namespace_authorizations(const CheckedObject& object,
                                                                              const Bytes32& root_key,
                                                                              NamespaceAuthority& authority);

// The final step: every recorded signer is the root key or the delegate of an accepted
// delegation holding the needed capability; else "The backup contains an unauthorized
// delegated object.".
[[nodiscard]] std::expected<void, std::string> authorize_manifest_signers(const NamespaceAuthority& authority,
                                                                          const Bytes32& root_key);

// The whole check of one public file as every caller runs it, in order: check_backup_object
// (its text), publisher_id == P ("The backup contains an invalid publisher object."), the
// per-file step.
[[nodiscard]] std::expected<void, std::string> check_namespace_file(std::string_view path, ByteView bytes,
                                                                    const Bytes32& publisher_id,
                                                                    const Bytes32& root_key,
                                                                    NamespaceAuthority& authority);

// The public files of an older single-container backup, held in memory: each 1 byte to
// 8 MiB ("The backup contains an invalid publisher object."), then check_namespace_file,
// in path order; then the signer rule.
[[nodiscard]] std::expected<void, std::string> validate_restored_namespace(
    const std::map<std::string, Bytes>& public_files, const Bytes32& publisher_id, const Bytes32& root_key);

}  // namespace ruded::backup
