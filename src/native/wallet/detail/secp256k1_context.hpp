// The process's one libsecp256k1 context for key generation and signing, created and
// randomised (blinding against side channels) on first use. Read-only afterwards, so any
// thread may use it at once. Private to wallet/.
#pragma once

#include <secp256k1.h>

namespace ruded::wallet::detail {

[[nodiscard]] const secp256k1_context* secp256k1_signing_context();

}  // namespace ruded::wallet::detail
