/*
 * Signs a type 2 transaction and writes access lists as JSON. Signing decodes the address,
 * calldata and access-list texts first, so a malformed text fails before the secret is touched.
 * One buffer then carries the payload throughout: it is hashed behind the type byte for the
 * signature, grows by the three signature items, and is hashed again for the transaction hash. The
 * JSON functions take no part in signing and validate nothing.
 */
#include "native/wallet/eip1559.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>

#include "native/crypto/keccak256.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/detail/secp256k1_context.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rlp.hpp"

namespace ruded::wallet {

namespace {

void append_address(Bytes& out, const EvmAddress& address) { rlp::append_string(out, address); }

// An unsigned 256-bit big-endian value as an RLP integer: leading zero bytes dropped.
void append_scalar(Bytes& out, ByteView scalar) {
  // An all-zero value leaves an empty view, which is how RLP writes the integer zero; 00 00 01 2c
  // becomes 01 2c.
  std::size_t skip = 0;
  while (skip < scalar.size() && scalar[skip] == 0) ++skip;
  rlp::append_string(out, scalar.subspan(skip));
}

Result<Bytes> encode_access_list(std::span<const AccessListItem> list) {
  Bytes items;
  for (const auto& item : list) {
    auto address = decode_evm_address(item.address);
    if (!address) return fail(std::move(address.error()));
    Bytes keys;
    for (const auto& key_text : item.storage_keys) {
      auto key = decode_evm_hex_data(key_text);
      if (!key) return fail(std::move(key.error()));
      if (key->size() != 32) return fail(NativeError::payment_not_final("invalid EVM access-list storage key"));
      rlp::append_string(keys, *key);
    }
    // An entry is a list of exactly two items, the address and the list of its keys, so an address
    // without keys still carries an empty inner list.
    Bytes entry;
    append_address(entry, *address);
    rlp::append_list(entry, keys);
    rlp::append_list(items, entry);
  }
  Bytes encoded;
  rlp::append_list(encoded, items);
  return encoded;
}

}  // namespace

Result<SignedEvmTransaction> sign_eip1559_transaction(const PaymentWalletSecret& secret, const Eip1559Transaction& tx) {
  auto to = decode_evm_address(tx.to);
  if (!to) return fail(std::move(to.error()));
  auto data = decode_evm_hex_data(tx.data);
  if (!data) return fail(std::move(data.error()));
  auto access_list = encode_access_list(tx.access_list);
  if (!access_list) return fail(std::move(access_list.error()));

  Bytes fields;
  rlp::append_uint(fields, tx.chain_id);
  rlp::append_uint(fields, tx.nonce);
  rlp::append_uint(fields, tx.max_priority_fee_per_gas);
  rlp::append_uint(fields, tx.max_fee_per_gas);
  rlp::append_uint(fields, tx.gas_limit);
  append_address(fields, *to);
  rlp::append_uint(fields, tx.value);
  rlp::append_string(fields, *data);
  // The access list is already a complete RLP item with its own list header, so its bytes go in as
  // they are; append_string would wrap them as a byte string and change the digest.
  fields.insert(fields.end(), access_list->begin(), access_list->end());

  Bytes preimage{0x02};
  rlp::append_list(preimage, fields);
  const Bytes32 digest = crypto::keccak256(preimage);

  // libsecp256k1 signs with its RFC 6979 nonce and already gives low s with the matching
  // recovery id: nothing to normalise here.
  secp256k1_ecdsa_recoverable_signature signature;
  if (secp256k1_ecdsa_sign_recoverable(detail::secp256k1_signing_context(), &signature, digest.data(),
                                       secret.bytes().data(), nullptr, nullptr) != 1) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  std::array<std::uint8_t, 64> compact{};
  int recovery_id = -1;
  // Serialising needs neither the secret nor the blinded signing tables, so the library's static
  // context is enough.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, compact.data(), &recovery_id,
                                                          &signature);
  // Ids 2 and 3 mark a nonce point whose x coordinate exceeded the curve order, which a bare
  // y-parity cannot express.
  if (recovery_id != 0 && recovery_id != 1) return fail(NativeError::cryptographic_operation_failed());

  // The nine signed items are still in the buffer, so the final payload repeats exactly what was
  // hashed; parity, r and s follow in that order.
  rlp::append_uint(fields, static_cast<unsigned>(recovery_id));
  // The compact form is r then s, 32 big-endian bytes each; a leading zero byte must go, so such a
  // value takes 31 bytes or fewer.
  append_scalar(fields, ByteView(compact).first(32));
  append_scalar(fields, ByteView(compact).last(32));
  Bytes signed_bytes{0x02};
  rlp::append_list(signed_bytes, fields);
  const Bytes32 hash = crypto::keccak256(signed_bytes);
  return SignedEvmTransaction{"0x" + encoding::hex_encode(signed_bytes), "0x" + encoding::hex_encode(hash)};
}

std::string serialize_access_list_item(const AccessListItem& item) {
  records::JsonWriter w;
  w.begin_object();
  w.key("address");
  w.string(item.address);
  w.key("storageKeys");
  w.begin_array();
  for (const auto& key : item.storage_keys) w.string(key);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string access_list_json(std::span<const AccessListItem> list) {
  records::JsonWriter w;
  w.begin_array();
  // Each item is already JSON text; writing it as a string would quote and escape it.
  for (const auto& item : list) w.raw_value(serialize_access_list_item(item));
  w.end_array();
  return w.take();
}

}  // namespace ruded::wallet
