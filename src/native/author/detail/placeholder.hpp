// The envelope of a worst-case object: never signed, only measured, so its signer key and
// its 64-byte signature are zeros.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "native/v1/signed_object.hpp"

namespace ruded::author::detail {

template <class P>
[[nodiscard]] v1::SignedObject<P> unsigned_placeholder(std::string_view kind, P payload) {
  v1::SignedObject<P> object;
  object.kind = std::string(kind);
  object.payload = std::move(payload);
  object.signature.assign(crypto::kEd25519SignatureSize, 0);
  return object;
}

}  // namespace ruded::author::detail
