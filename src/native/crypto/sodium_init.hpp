// libsodium start-up. sodium_init() picks the fastest implementations this CPU offers
// (the Argon2 block filler, the ChaCha20 and Poly1305 kernels); every module that calls
// libsodium's primitives goes through sodium_ready() first. Thread-safe, idempotent.
#pragma once

#include "native/error/native_error.hpp"

namespace ruded::crypto {

// Runs sodium_init() once per process; later calls return the first result.
// Fails with CryptographicOperationFailed when libsodium cannot initialise.
[[nodiscard]] Result<void> sodium_ready();

}  // namespace ruded::crypto
