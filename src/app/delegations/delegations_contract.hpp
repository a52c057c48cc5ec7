// The delegations' contract with the pages: create_delegation, list_delegations and
// revoke_delegation, and the row they show for one stored delegation, written as compact
// JSON by to_json_text (json_record.hpp), keys in the order below:
//
//   create_delegation                   DelegationSummary (the new delegation)
//   list_delegations                    a list of DelegationSummary
//   revoke_delegation                   true
//
// Capabilities carry the command layer's names (capability_names.hpp). The bodies are
// registered by delegation_commands.cpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::contract {

using records::field;
using records::For;
using records::record;
using records::UnknownKeys;

struct DelegationSummary {
  std::string object_hash;
  std::string delegate_public_key;
  std::vector<std::string> capabilities;
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
  bool revoked = false;
  friend bool operator==(const DelegationSummary&, const DelegationSummary&) = default;
};
constexpr auto describe(For<DelegationSummary>) {
  using R = DelegationSummary;
  return record<R>("DelegationSummary", UnknownKeys::Refuse, field("objectHash", &R::object_hash),
                   field("delegatePublicKey", &R::delegate_public_key), field("capabilities", &R::capabilities),
                   field("notBefore", &R::not_before), field("expiresAt", &R::expires_at),
                   field("revoked", &R::revoked));
}

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct CreateDelegation {
  static constexpr std::string_view kName = "create_delegation";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string delegate_public_key;
    std::vector<std::string> capabilities;
    std::uint16_t valid_days = 0;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("delegatePublicKey", &Args::delegate_public_key),
                      arg("capabilities", &Args::capabilities), arg("validDays", &Args::valid_days));
};

struct ListDelegations {
  static constexpr std::string_view kName = "list_delegations";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct RevokeDelegation {
  static constexpr std::string_view kName = "revoke_delegation";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string delegation_hash;
    std::string reason;
  };
  static constexpr auto kParams = std::make_tuple(
      device_secret(&Args::passphrase), arg("delegationHash", &Args::delegation_hash), arg("reason", &Args::reason));
};

}  // namespace ruded::app::commands

// One copy of the JSON writer, in delegation_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::DelegationSummary);
