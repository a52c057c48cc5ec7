/*
 * Works out whether every object in a publisher namespace was signed by a key entitled to sign it.
 * This takes two passes, because a delegation may come after the manifests that depend on it. The
 * first pass checks each file, verifies root-signed objects at once, and collects delegations and
 * manifest signers in a shared NamespaceAuthority. The second, authorize_manifest_signers, must
 * run after the last file and matches the signers against the delegations.
 */
#include "native/backup/namespace_authorization.hpp"

#include <algorithm>
#include <type_traits>

#include "native/backup/backup_limits.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"

namespace ruded::backup {

std::expected<void, std::string> check_namespace_authorizations(const CheckedObject& object, const Bytes32& root_key,
                                                                NamespaceAuthority& authority) {
  return std::visit(
      [&](const auto& signed_object) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(signed_object)>;
        // The branch is picked at compile time from the type the variant holds; the static_assert
        // in the last one stops the build if a type without a branch is added.
        if constexpr (std::is_same_v<T, identity::SignedDelegation>) {
          if (auto verified = identity::verify_key_delegation(root_key, signed_object); !verified) {
            return std::unexpected(verified.error().display());
          }
          // Reached only after verification against the root key, so the second pass can rely on
          // each stored delegation without checking its signature again.
          authority.delegations.push_back(
              {signed_object.payload.delegate_public_key, signed_object.payload.capabilities});
        } else if constexpr (std::is_same_v<T, identity::SignedRevocation>) {
          if (auto verified = identity::verify_revocation(root_key, signed_object); !verified) {
            return std::unexpected(verified.error().display());
          }
        } else if constexpr (std::is_same_v<T, manifests::SignedPublisherManifest>) {
          // Judged on the spot because no delegation can stand in here: signer, stated root key
          // and publisher id must all come from the same root key.
          if (signed_object.signer_public_key != root_key || signed_object.payload.root_public_key != root_key ||
              signed_object.payload.publisher_id != identity::publisher_id_of(root_key)) {
            return std::unexpected(std::string(kUnauthorizedPublisherManifest));
          }
        } else if constexpr (std::is_same_v<T, manifests::SignedChapterManifest>) {
          // Only noted, with the capability this kind of object needs; success here does not yet
          // mean that the signer was entitled.
          authority.signers.push_back({signed_object.signer_public_key, records::Capability::SignChapter});
        } else {
          static_assert(std::is_same_v<T, manifests::SignedComicManifest>);
          authority.signers.push_back({signed_object.signer_public_key, records::Capability::SignCatalog});
        }
        return {};
      },
      object.object);
}

// The root key needs no delegation. For other signers one delegation must match both key and
// capability: a key delegated only SignChapter is refused for a comic manifest, which needs
// SignCatalog. Several delegations for one key are tried in turn, and one match is enough.
std::expected<void, std::string> authorize_manifest_signers(const NamespaceAuthority& authority,
                                                            const Bytes32& root_key) {
  for (const ManifestSigner& signer : authority.signers) {
    if (signer.signer_public_key == root_key) continue;
    const bool delegated = std::ranges::any_of(authority.delegations, [&](const AcceptedDelegation& delegation) {
      return delegation.delegate_public_key == signer.signer_public_key &&
             std::ranges::find(delegation.capabilities, signer.capability) != delegation.capabilities.end();
    });
    if (!delegated) return std::unexpected(std::string(kUnauthorizedDelegatedObject));
  }
  return {};
}

std::expected<void, std::string> check_namespace_file(std::string_view path, ByteView bytes,
                                                      const Bytes32& publisher_id, const Bytes32& root_key,
                                                      NamespaceAuthority& authority) {
  auto checked = check_backup_object(path, bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // An object of another publisher is refused before it can add anything to `authority`.
  if (checked->publisher_id != publisher_id) return std::unexpected(std::string(kInvalidPublisherObject));
  return check_namespace_authorizations(*checked, root_key, authority);
}

// Runs both passes over files held in memory, with an authority of its own for each call. An empty
// map passes, since it has no signer to question.
std::expected<void, std::string> validate_restored_namespace(const std::map<std::string, Bytes>& public_files,
                                                             const Bytes32& publisher_id, const Bytes32& root_key) {
  NamespaceAuthority authority;
  for (const auto& [path, bytes] : public_files) {
    if (bytes.empty() || bytes.size() > kMaxObjectFileBytes) {
      return std::unexpected(std::string(kInvalidPublisherObject));
    }
    if (auto checked = check_namespace_file(path, bytes, publisher_id, root_key, authority); !checked) {
      return checked;
    }
  }
  // Must stay outside the loop: files come in path order, so a signer's delegation may be in the
  // very last one.
  return authorize_manifest_signers(authority, root_key);
}

}  // namespace ruded::backup
