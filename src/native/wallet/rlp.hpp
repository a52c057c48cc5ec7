// The minimal RLP encoding (Recursive Length Prefix) that EIP-1559 transactions need:
// unsigned integers without leading zero bytes (zero is the empty string), byte strings
// (one byte below 0x80 stands alone; 0x80 + length up to 55 bytes; 0xB7 + length of the
// length beyond), and lists (0xC0 / 0xF7 likewise over the concatenated items). Pure.
#pragma once

#include "native/encoding/bytes.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::wallet::rlp {

void append_string(Bytes& out, ByteView bytes);
void append_uint(Bytes& out, records::UInt128 value);
// The encoded items, wrapped as one list.
void append_list(Bytes& out, ByteView items);

}  // namespace ruded::wallet::rlp
