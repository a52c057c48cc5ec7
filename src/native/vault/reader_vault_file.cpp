/*
 * Seals and opens the reader library through the shared vault container, and separately
 * range-checks the cache limits. Neither sealing nor opening calls that check here, so code that
 * accepts new preferences has to call it itself.
 */
#include "native/vault/reader_vault_file.hpp"

#include <utility>

#include "native/vault/vault.hpp"

namespace ruded::vault {

namespace {
// Both ends are included: 1'048'576 passes and 1'048'575 fails. Zero fails too, so it cannot stand
// for "no limit".
bool within_bounds(std::uint64_t bytes) { return bytes >= kMinCacheLimitBytes && bytes <= kMaxCacheLimitBytes; }
}  // namespace

Result<records::ReaderLibrary> open_reader_library_vault(ByteView file, std::string_view passphrase) {
  auto plaintext = open_vault_container(file, passphrase);
  if (!plaintext) return fail(std::move(plaintext.error()));
  return records::decode_reader_library(plaintext->view());  // the plaintext wipes itself
}

Result<Bytes> seal_reader_library_vault(const records::ReaderLibrary& library, std::string_view passphrase) {
  // Created before encoding, so a refused passphrase returns before a plaintext copy of the
  // library exists.
  auto sealer = VaultSealer::create(passphrase);
  if (!sealer) return fail(std::move(sealer.error()));
  auto plaintext = records::encode_reader_library(library);
  if (!plaintext) return fail(std::move(plaintext.error()));
  return std::move(*sealer).seal(plaintext->view());
}

Result<void> check_cache_limits(const records::ReaderPreferences& preferences) {
  if (!within_bounds(preferences.cache_limit_bytes)) {
    return fail_protocol("cache limit is outside the native resource bounds");
  }
  if (!within_bounds(preferences.seed_and_earn.cache_limit_bytes)) {
    return fail_protocol("seed cache limit is outside the native resource bounds");
  }
  return {};
}

}  // namespace ruded::vault
