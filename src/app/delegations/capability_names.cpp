/*
 * Translates between capability values and the names used by the commands, and builds the summary
 * row of a signed delegation. One table serves both directions, so a name that parses is also the
 * name shown later. Creating a delegation uses the parser before signing and the summary after it;
 * the listing uses the summary alone.
 */
#include "app/delegations/capability_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"

namespace ruded::app {

namespace {

using records::Capability;

// A new capability needs a row here and a larger array size; without the row its name comes out
// empty and the parser refuses it.
constexpr std::array<std::pair<Capability, std::string_view>, 4> kNames{{
    {Capability::SignCatalog, "signCatalog"},
    {Capability::SignChapter, "signChapter"},
    {Capability::SignOffer, "signOffer"},
    {Capability::IssueAccess, "issueAccess"},
}};

}  // namespace

std::string_view capability_name(Capability capability) {
  for (const auto& [value, name] : kNames) {
    if (value == capability) return name;
  }
  return {};  // not reached for a declared capability
}

std::expected<std::vector<Capability>, std::string> parse_delegation_capabilities(std::vector<std::string> names) {
  std::vector<Capability> result;
  for (const std::string& name : names) {
    const auto* found = std::ranges::find(kNames, std::string_view(name), &std::pair<Capability, std::string_view>::second);
    if (found == kNames.end()) return std::unexpected("Unknown delegation capability: " + name + ".");
    // Compared with the capabilities accepted so far, so the first bad name decides the error:
    // "signOffer", "signOffer", "other" fails as a duplicate before "other" is looked at.
    if (std::ranges::find(result, found->first) != result.end()) {
      return std::unexpected(std::string("Delegation capabilities must be unique."));
    }
    result.push_back(found->first);
  }
  // Reached with an empty result just when no names were given, since each name either adds an
  // entry or ends the function.
  if (result.empty()) return std::unexpected(std::string("Choose at least one delegation capability."));
  return result;
}

std::expected<contract::DelegationSummary, std::string> build_delegation_summary(
    const identity::SignedDelegation& delegation, bool revoked) {
  auto hash = records::object_hash(delegation);
  if (!hash) return std::unexpected(hash.error().display());
  contract::DelegationSummary summary;
  summary.object_hash = encoding::hex_encode(*hash);
  summary.delegate_public_key = encoding::hex_encode(delegation.payload.delegate_public_key);
  for (const Capability capability : delegation.payload.capabilities) {
    summary.capabilities.emplace_back(capability_name(capability));
  }
  summary.not_before = delegation.payload.not_before;
  summary.expires_at = delegation.payload.expires_at;
  summary.revoked = revoked;
  return summary;
}

}  // namespace ruded::app
