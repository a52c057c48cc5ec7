// The data plane's endpoint key in the operating system's key store: the Ed25519 secret
// behind the endpoint ID, kept as the base64 of 32 random bytes under
// "data-plane-endpoint-v1", so the endpoint ID stays the same across runs.
//
// The text travels only in a SecureString; the raw bytes of a new secret are wiped once
// encoded. Nothing here logs or shows the secret, and nothing deletes the entry.
#pragma once

#include <expected>
#include <string>

#include "app/key_store/key_store.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

// Runs on the blocking pool (the key store may wait on an unlock prompt). Returns the stored
// text when it decodes to 32 bytes; a missing entry, or one that is not such a text, is
// replaced by a new secret. Failures: the key store's text for an entry that cannot be opened
// or written; "Unlock your system keyring and try again: " and the key store's text for a
// read that fails for another reason than a missing entry (then nothing is written).
[[nodiscard]] async::awaitable<std::expected<crypto::SecureString, std::string>> load_data_plane_endpoint_secret(
    KeyStore& key_store);

// The same, blocking: for callers already on the blocking pool.
[[nodiscard]] std::expected<crypto::SecureString, std::string> load_data_plane_endpoint_secret_now(KeyStore& key_store);

}  // namespace ruded::app
