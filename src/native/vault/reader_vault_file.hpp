// "reader.vault" as bytes: the reader role's ReaderLibrary sealed in the vault container
// (vault.hpp), and the bounds its two cache limits are held to.
//
// Sealing checks the passphrase first (at least 12 bytes), then draws salt and nonce and
// derives the key, then encodes the library canonically (all twelve keys, in a wiping buffer)
// and encrypts it; opening checks the header, derives, authenticates and decodes the
// plaintext without a canonical comparison (bytes after the record are ignored). Failures as
// for the author vault (author_vault_file.hpp); key and plaintext are wiped on every path.
//
// Synchronous; each seal and open runs one Argon2id derivation (64 MiB): call on the
// blocking pool. Nothing here touches a file.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/reader_library.hpp"

namespace ruded::vault {

// Both cache limits (content and seeding) must lie in 1 MiB ..= 64 GiB.
inline constexpr std::uint64_t kMinCacheLimitBytes = 1'048'576;
inline constexpr std::uint64_t kMaxCacheLimitBytes = 68'719'476'736;

[[nodiscard]] Result<records::ReaderLibrary> open_reader_library_vault(ByteView file, std::string_view passphrase);
[[nodiscard]] Result<Bytes> seal_reader_library_vault(const records::ReaderLibrary& library,
                                                      std::string_view passphrase);

// The content cache limit first, then the seeding one: InvalidProtocolObject "cache limit is
// outside the native resource bounds" or "seed cache limit is outside the native resource bounds".
[[nodiscard]] Result<void> check_cache_limits(const records::ReaderPreferences& preferences);

}  // namespace ruded::vault
