#include "native/wallet/detail/secp256k1_context.hpp"

#include <cstdlib>

#include "native/crypto/random.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::wallet::detail {

namespace {

secp256k1_context* create_context() {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (context == nullptr) std::abort();
  // Blinding is a defence, not a correctness condition: without randomness the context
  // still computes right, and every key generation reports the generator's failure itself.
  crypto::SecretKey32 seed;
  if (crypto::random_bytes(seed.span())) {
    if (secp256k1_context_randomize(context, seed.data()) != 1) std::abort();
  }
  return context;
}

}  // namespace

const secp256k1_context* secp256k1_signing_context() {
  static secp256k1_context* const context = create_context();
  return context;
}

}  // namespace ruded::wallet::detail
