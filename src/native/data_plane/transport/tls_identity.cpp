/*
 * Builds an Ed25519 key and its self-signed certificate in GnuTLS, and reads such a key back out
 * of a peer's certificate. create() fills one Keys object step by step: the imported X.509 key,
 * the signing key that wraps it, then the certificate that both contribute to, each step using the
 * one before. Any step that fails ends the call, and Keys releases whatever had been made.
 * certificate_der() and install() only read the finished Keys, while
 * endpoint_id_from_certificate() works on its own, with no identity needed.
 */
#include "native/data_plane/transport/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "native/crypto/ed25519.hpp"

namespace ruded::data_plane {

namespace {

auto failed() { return std::unexpected(NativeError::cryptographic_operation_failed()); }

// The datum borrows the bytes, so they must outlive every call that is given it.
gnutls_datum_t datum(ByteView bytes) {
  // GnuTLS takes non-const data pointers for input it does not change.
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// A datum GnuTLS allocated; wiped (it may hold key bytes) and freed.
struct OwnedDatum {
  gnutls_datum_t d{nullptr, 0};
  // Copying is deleted because two owners of one pointer would free it twice.
  OwnedDatum() = default;
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() {
    if (d.data != nullptr) {
      // gnutls_memset is used since a plain memset just before a free may be optimised away.
      gnutls_memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
  [[nodiscard]] ByteView view() const { return {d.data, d.size}; }
};

// The sizes are compared first, as std::equal reads as many bytes from b as a has.
bool equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// RFC 8410's PKCS#8 prefix of an Ed25519 private key, followed by the 32-byte seed.
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

}  // namespace

// Handles start null so that a half-built set can be destroyed. The signing key is released before
// x509_key because it was imported without a copy and still refers to it.
struct TlsIdentity::Keys {
  gnutls_x509_privkey_t x509_key = nullptr;
  gnutls_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  ~Keys() {
    if (certificate != nullptr) gnutls_x509_crt_deinit(certificate);
    if (key != nullptr) gnutls_privkey_deinit(key);
    if (x509_key != nullptr) gnutls_x509_privkey_deinit(x509_key);
  }
};

TlsIdentity::TlsIdentity(std::unique_ptr<Keys> keys, Bytes32 public_key)
    : keys_(std::move(keys)), public_key_(public_key) {}
// Defaulted here, where Keys is complete, since unique_ptr needs the full type to delete it.
TlsIdentity::~TlsIdentity() = default;
// A moved-from identity has null keys_, so certificate_der() and install() must not be called on
// it.
TlsIdentity::TlsIdentity(TlsIdentity&&) noexcept = default;
TlsIdentity& TlsIdentity::operator=(TlsIdentity&&) noexcept = default;

Result<TlsIdentity> TlsIdentity::create(const crypto::SecretKey32& secret) {
  // Derived without GnuTLS, which gives the comparison below an independent value to check
  // against.
  const Bytes32 public_key = crypto::ed25519_public_key(secret.view());
  auto keys = std::make_unique<Keys>();
  // 16 prefix bytes and the 32-byte seed make 48 bytes, held in a SecureBuffer because they
  // contain the secret.
  crypto::SecureBuffer der(kPkcs8Prefix.size() + secret.size());
  std::memcpy(der.data(), kPkcs8Prefix.data(), kPkcs8Prefix.size());
  std::memcpy(der.data() + kPkcs8Prefix.size(), secret.data(), secret.size());
  const gnutls_datum_t der_datum = datum({der.data(), der.size()});
  if (gnutls_x509_privkey_init(&keys->x509_key) < 0 ||
      gnutls_x509_privkey_import_pkcs8(keys->x509_key, &der_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) <
          0) {
    return failed();
  }
  if (gnutls_x509_privkey_get_pk_algorithm2(keys->x509_key, nullptr) != GNUTLS_PK_EDDSA_ED25519) return failed();
  {
    gnutls_ecc_curve_t curve{};
    OwnedDatum x;
    OwnedDatum y;
    OwnedDatum k;
    // For Ed25519, x is the public key and k the seed; y has no value and stays empty.
    if (gnutls_x509_privkey_export_ecc_raw(keys->x509_key, &curve, &x.d, &y.d, &k.d) < 0 ||
        curve != GNUTLS_ECC_CURVE_ED25519 || !equal(k.view(), secret.view()) || !equal(x.view(), public_key)) {
      return failed();
    }
  }
  // Flags of 0 make key refer to x509_key instead of copying it, so both stay together in Keys.
  if (gnutls_privkey_init(&keys->key) < 0 || gnutls_privkey_import_x509(keys->key, keys->x509_key, 0) < 0) {
    return failed();
  }
  // The key GnuTLS will sign with must be the one we present: a test signature proves it.
  {
    static constexpr std::string_view kProbe = "ruded data-plane key check";
    const gnutls_datum_t probe = datum(as_bytes(kProbe));
    OwnedDatum signature;
    gnutls_pubkey_t check = nullptr;
    const gnutls_datum_t x = datum(public_key);
    // The chain stops at the first failure, so check may still be null afterwards and is released
    // only if it was made.
    const bool verified =
        gnutls_privkey_sign_data2(keys->key, GNUTLS_SIGN_EDDSA_ED25519, 0, &probe, &signature.d) >= 0 &&
        gnutls_pubkey_init(&check) >= 0 &&
        gnutls_pubkey_import_ecc_raw(check, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0 &&
        gnutls_pubkey_verify_data2(check, GNUTLS_SIGN_EDDSA_ED25519, 0, &probe, &signature.d) >= 0;
    if (check != nullptr) gnutls_pubkey_deinit(check);
    if (!verified) return failed();
  }
  std::array<std::uint8_t, 16> serial{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) < 0) return failed();
  // DER integers are signed, so a set top bit would read as negative: 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  auto& crt = keys->certificate;
  // Validity starts an hour back, so a clock slightly behind still finds it begun, and runs
  // 315,360,000 seconds ahead, which fits an int. Subject and issuer are the same name and crt is
  // passed as its own issuer, which makes it self-signed. Signing comes last because the signature
  // covers every field set before it.
  if (gnutls_x509_crt_init(&crt) < 0 || gnutls_x509_crt_set_version(crt, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()) < 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 10 * 365 * 86'400) < 0 ||
      gnutls_x509_crt_set_dn(crt, "CN=ruded", nullptr) < 0 ||
      gnutls_x509_crt_set_issuer_dn(crt, "CN=ruded", nullptr) < 0 || gnutls_x509_crt_set_key(crt, keys->x509_key) < 0 ||
      gnutls_x509_crt_set_basic_constraints(crt, 0, -1) < 0 ||
      gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE) < 0 ||
      gnutls_x509_crt_privkey_sign(crt, crt, keys->key, GNUTLS_DIG_SHA512, 0) < 0) {
    return failed();
  }
  return TlsIdentity(std::move(keys), public_key);
}

// An export failure gives an empty result, not an error, so callers must test for that.
Bytes TlsIdentity::certificate_der() const {
  OwnedDatum der;
  if (gnutls_x509_crt_export2(keys_->certificate, GNUTLS_X509_FMT_DER, &der.d) < 0) return {};
  return Bytes(der.view().begin(), der.view().end());
}

Result<void> TlsIdentity::install(void* credentials) const {
  auto* cred = static_cast<gnutls_certificate_credentials_t>(credentials);
  if (gnutls_certificate_set_x509_key(cred, &keys_->certificate, 1, keys_->x509_key) < 0) return failed();
  return {};
}

Result<Bytes32> endpoint_id_from_certificate(ByteView der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return failed();
  const gnutls_datum_t der_datum = datum(der);
  // Starts as a failure and is replaced only when every check holds, so all paths below share one
  // release of crt.
  Result<Bytes32> result = failed();
  gnutls_ecc_curve_t curve{};
  OwnedDatum x;
  OwnedDatum y;
  // Starts nonzero so that only a verdict written by GnuTLS can make it 0.
  unsigned int status = 1;
  // The certificate is its own one-entry issuer list, so its signature is checked with the key it
  // carries. A bad signature is reported through status, not the return value, hence both tests.
  // The size test keeps the copy within the 32-byte key.
  if (gnutls_x509_crt_import(crt, &der_datum, GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x.d, &y.d) >= 0 && curve == GNUTLS_ECC_CURVE_ED25519 &&
      x.d.size == 32 &&
      gnutls_x509_crt_verify(crt, &crt, 1,
                             GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                                 GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_CA_SIGN,
                             &status) >= 0 &&
      status == 0) {
    Bytes32 key{};
    std::copy(x.view().begin(), x.view().end(), key.begin());
    result = key;
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace ruded::data_plane
