/*
 * Turns the reader's library into CBOR bytes and back, recasting decode errors as protocol errors.
 */
#include "native/records/reader_library.hpp"

#include "native/records/canonical.hpp"

namespace ruded::records {

Result<crypto::SecureBuffer> encode_reader_library(const ReaderLibrary& library) {
  return to_canonical_cbor_secret(library);
}

Result<ReaderLibrary> decode_reader_library(ByteView plaintext) {
  auto library = decode_cbor<ReaderLibrary>(plaintext);
  if (!library) return fail_protocol("vault payload: " + library.error().text());
  // Without the move, returning the dereferenced value would copy all its maps.
  return std::move(*library);
}

}  // namespace ruded::records
