#include "native/crypto/sodium_init.hpp"

#include <sodium.h>

namespace ruded::crypto {

Result<void> sodium_ready() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail(NativeError::cryptographic_operation_failed());
  return {};
}

}  // namespace ruded::crypto
