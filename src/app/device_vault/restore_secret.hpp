// prepare_device_secret_for_restore: the vault passphrase under which a restored author vault
// is sealed, so that it opens on this device like every other vault: the device secret.
//
//   key store entry, session held   -> a copy of the session (nothing written)
//   key store entry, no session     -> "Unlock device storage before restoring a backup."
//   no entry, role's vault present  -> "Unlock your existing vault once before restoring a backup."
//   no entry, no vault              -> a new device secret, written to the key store and made the
//                                      session, then returned
//
// A secret created here stays in the key store and the session even when the restore that
// follows fails; the next call returns it again. Reading the entry may also fail with
// "Unlock your system keyring and try again: " and the key store's text; opening or writing
// it with the key store's text.
//
// A coroutine on the runtime. It holds the DeviceVault writer lock for its whole run; the
// import command calls it while holding the publisher-state lock (publisher lock first,
// writer lock second, the one order used everywhere).
#pragma once

#include <expected>
#include <string>

#include "app/device_vault/device_key_store.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

[[nodiscard]] async::awaitable<std::expected<crypto::SecureString, std::string>> prepare_device_secret_for_restore(
    const DeviceStorage& storage);

}  // namespace ruded::app
