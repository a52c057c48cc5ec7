// EIP-1559 (type 2) transactions signed on the device: the RLP layout, the signing hash
// (Keccak-256 of 0x02 ‖ the nine-field payload), a deterministic secp256k1 signature
// (RFC 6979 with HMAC-SHA-256, low s, y-parity 0 or 1) and the two texts the wallet keeps.
// Also the JSON form of an access list for a node's gas estimate.
//
// Failures, in this order: "invalid EVM address" (`to` or an access-list address),
// "invalid EVM calldata" (`data` or a storage key), "invalid EVM access-list storage key" (a
// key of other than 32 bytes), all PaymentNotFinal; CryptographicOperationFailed when
// signing fails or gives a recovery id of 2 or 3. Pure; any thread. The secret is read in
// place and never copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::wallet {

struct AccessListItem {
  std::string address;
  std::vector<std::string> storage_keys;  // hex data texts of 32 bytes each
};

struct Eip1559Transaction {
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  records::UInt128 max_priority_fee_per_gas = 0;
  records::UInt128 max_fee_per_gas = 0;
  std::uint64_t gas_limit = 0;
  std::string to;
  records::UInt128 value = 0;
  std::string data = "0x";
  std::vector<AccessListItem> access_list;
};

struct SignedEvmTransaction {
  std::string raw_transaction;   // "0x" and the lower-case hex of 0x02 ‖ RLP(12 items)
  std::string transaction_hash;  // "0x" and the Keccak-256 of those bytes
  friend bool operator==(const SignedEvmTransaction&, const SignedEvmTransaction&) = default;
};

[[nodiscard]] Result<SignedEvmTransaction> sign_eip1559_transaction(const PaymentWalletSecret& secret,
                                                                    const Eip1559Transaction& transaction);

// {"address":…,"storageKeys":[…]} with the texts as held; a list is a JSON array of them.
[[nodiscard]] std::string serialize_access_list_item(const AccessListItem& item);
[[nodiscard]] std::string access_list_json(std::span<const AccessListItem> list);

}  // namespace ruded::wallet
