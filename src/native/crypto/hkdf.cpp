#include "native/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

namespace ruded::crypto {

namespace {

// Fetched once: a fetch walks the provider tables, a context per call is cheap.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// OpenSSL copies every octet parameter; the casts only satisfy its non-const signature.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

// OpenSSL skips a zero-length parameter and then lacks a key; RFC 5869 defines the empty
// salt as HashLen zeros, which HMAC treats identically, so pass those.
constexpr std::array<std::uint8_t, kHkdfSha256HashSize> kZeroSalt{};
// A non-null pointer for an empty input keying material.
constexpr std::array<std::uint8_t, 1> kEmptyInput{};

Result<void> derive(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr || out.empty() || out.size() > kHkdfSha256MaxOutputSize || info.size() > kHkdfSha256MaxInfoSize) {
    wipe(out);
    return fail(NativeError::cryptographic_operation_failed());
  }
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return fail(NativeError::cryptographic_operation_failed());

  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 6> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key.empty() ? ByteView(kEmptyInput.data(), 0) : key);
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = octets(OSSL_KDF_PARAM_SALT, salt.empty() ? ByteView(kZeroSalt) : salt);
  }
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);  // clears the copied key, info and PRK
  if (ok != 1) {
    wipe(out);
    return fail(NativeError::cryptographic_operation_failed());
  }
  return {};
}

}  // namespace

Result<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  return derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

// HKDF-Extract is HMAC-SHA256 keyed with the salt (RFC 5869, 2.2). It runs on OpenSSL's HMAC
// rather than the HKDF provider because that provider frees its copy of the salt without
// wiping it, and callers pass secret salts (HPKE's key schedule salts with the shared secret);
// the HMAC provider wipes its key copy and digest states when freed.
Result<SecretKey32> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return fail(NativeError::cryptographic_operation_failed());
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return fail(NativeError::cryptographic_operation_failed());
  char digest[] = "SHA256";
  const std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
  const ByteView key = salt.empty() ? ByteView(kZeroSalt) : salt;
  SecretKey32 prk;
  std::size_t length = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params.data()) == 1 &&
                  (ikm.empty() || EVP_MAC_update(ctx, ikm.data(), ikm.size()) == 1) &&
                  EVP_MAC_final(ctx, prk.data(), &length, prk.size()) == 1 && length == prk.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return fail(NativeError::cryptographic_operation_failed());
  return prk;
}

Result<void> hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  if (prk.size() < kHkdfSha256HashSize) {
    wipe(out);
    return fail(NativeError::cryptographic_operation_failed());
  }
  return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

}  // namespace ruded::crypto
