// The result records of the IPC commands and the view records nested in them, written to
// the pages as compact JSON with to_json_text (json_record.hpp): keys in the order below,
// every key always written, an absent optional value as null. Identifiers and hashes are
// lower-case hexadecimal texts, and chain ids and confirmation counts decimal texts: the
// command bodies fill those members as text. The records of the wallet, the delegations,
// the sharing, the data plane and publishing are in their features' contracts
// (app/<feature>/<feature>_contract.hpp).
//
//   create_publisher, import_publisher_vault          PublisherIdentityView
//   export_publisher_vault                            PublisherVaultExport (see below)
//   read_native_file_chunk and the chunk loaders       FileChunk (app/files/file_chunk.hpp)
//
// The shell returns the text as it stands: parsing it into a JSON object type that sorts
// its keys would lose the order. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

struct PublisherIdentityView {
  std::string publisher_id;
  std::string root_public_key;
  std::string payment_wallet_address;
  friend bool operator==(const PublisherIdentityView&, const PublisherIdentityView&) = default;
};
constexpr auto describe(For<PublisherIdentityView>) {
  using R = PublisherIdentityView;
  return record<R>("PublisherIdentityView", UnknownKeys::Refuse, field("publisherId", &R::publisher_id),
                   field("rootPublicKey", &R::root_public_key),
                   field("paymentWalletAddress", &R::payment_wallet_address));
}

// The recovery key is a secret shown to the user once: it is held in a wiping string and
// the record is written only by serialize_publisher_vault_export, into a wiping string.
struct PublisherVaultExport {
  std::string export_token;
  std::uint64_t size = 0;
  crypto::SecureString recovery_key;
};
// {"exportToken":…,"size":…,"recoveryKey":…}; no partial copy of the key is left behind.
[[nodiscard]] crypto::SecureString serialize_publisher_vault_export(const PublisherVaultExport& result);

}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::PublisherIdentityView);
