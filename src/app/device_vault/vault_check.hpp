// verify_vault_passphrase: does a secret open the role's vault file? The one check the
// device vault makes before a secret becomes the session. The opened vault is dropped at
// once (its secrets wipe themselves) and the opener's own error is never shown: any failure
// (bad header, wrong secret, undecodable payload) is the role's one sentence.
//
// Runs one Argon2id derivation (64 MiB): call it on the blocking pool. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::app {

// `file` holds the complete bytes of "author.vault" (author role) or "reader.vault" (reader
// role). Fails with "The publisher passphrase is incorrect." or "The reader passphrase is
// incorrect.".
[[nodiscard]] std::expected<void, std::string> verify_vault_passphrase(bool reader_role, ByteView file,
                                                                       std::string_view secret);

}  // namespace ruded::app
