// The vaults' contract with the pages: create_publisher, and the identity record it answers
// with (as import_publisher_vault does, backup_contract.hpp), written as compact JSON by
// to_json_text (json_record.hpp), keys in the order below:
//
//   create_publisher                    PublisherIdentityView
//
// The body is registered by vault_commands.cpp. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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

// The three public facts of the device's publisher identity.
struct PublisherIdentityView {
  std::string publisher_id;
  std::string root_public_key;
  std::string payment_wallet_address;
  // The import's only: the display name of the restored publisher's newest publisher
  // manifest, when it has one (the page keeps the name it shows in its own storage).
  std::optional<std::string> publisher_name;
  friend bool operator==(const PublisherIdentityView&, const PublisherIdentityView&) = default;
};
constexpr auto describe(For<PublisherIdentityView>) {
  using R = PublisherIdentityView;
  return record<R>("PublisherIdentityView", UnknownKeys::Refuse, field("publisherId", &R::publisher_id),
                   field("rootPublicKey", &R::root_public_key),
                   field("paymentWalletAddress", &R::payment_wallet_address),
                   field("publisherName", &R::publisher_name, records::omit_when_absent));
}

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct CreatePublisher {
  static constexpr std::string_view kName = "create_publisher";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

}  // namespace ruded::app::commands

// One copy of the JSON writer, in vault_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::PublisherIdentityView);
