// The command layer's names of delegation capabilities ("signCatalog", "signChapter",
// "signOffer", "issueAccess"; exact and case-sensitive, unlike the CBOR names
// "SignCatalog" …), and the row the pages show for one stored delegation.
//
// parse_delegation_capabilities reads the names the author picked, in order, and fails with
// the first of: "Unknown delegation capability: <name>." (the name unchanged), "Delegation
// capabilities must be unique.", and, after all names, "Choose at least one delegation
// capability.". The result keeps the order of first appearance.
//
// build_delegation_summary neither checks the delegation nor looks at revocations: the caller
// passes `revoked`. Its only failure is the display text of an encoding error.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/delegations/delegations_contract.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/records/delegation.hpp"

namespace ruded::app {

[[nodiscard]] std::string_view capability_name(records::Capability capability);

[[nodiscard]] std::expected<std::vector<records::Capability>, std::string> parse_delegation_capabilities(
    std::vector<std::string> names);

[[nodiscard]] std::expected<contract::DelegationSummary, std::string> build_delegation_summary(
    const identity::SignedDelegation& delegation, bool revoked);

}  // namespace ruded::app
