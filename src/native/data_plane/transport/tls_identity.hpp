// The endpoint's TLS identity: its Ed25519 key, built in GnuTLS from the 32-byte endpoint
// secret and checked, and a self-signed X.509 certificate of it, made in memory and never
// written. A peer is known by the Ed25519 key of the one certificate it presents; dates,
// names and issuers mean nothing here, and TLS CertificateVerify proves the key.
//
// The key is imported from the secret's PKCS#8 form (GnuTLS derives the public key itself),
// then its public key is compared with ours and a test signature verified against it, so
// a wrong key can never be presented. GnuTLS types stay out of this header; one identity
// is immutable once made and may be used from any thread.
#pragma once

#include <memory>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

class TlsIdentity {
 public:
  // CryptographicOperationFailed when GnuTLS refuses the key or the checks fail.
  [[nodiscard]] static Result<TlsIdentity> create(const crypto::SecretKey32& secret);
  ~TlsIdentity();
  TlsIdentity(TlsIdentity&&) noexcept;
  TlsIdentity& operator=(TlsIdentity&&) noexcept;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // The endpoint ID: the Ed25519 public key.
  [[nodiscard]] const Bytes32& public_key() const { return public_key_; }
  // The certificate, DER.
  [[nodiscard]] Bytes certificate_der() const;
  // Installs certificate and key on GnuTLS certificate credentials
  // (gnutls_certificate_credentials_t, passed as void* to keep GnuTLS out of this header).
  [[nodiscard]] Result<void> install(void* credentials) const;

 private:
  struct Keys;
  TlsIdentity(std::unique_ptr<Keys> keys, Bytes32 public_key);
  std::unique_ptr<Keys> keys_;
  Bytes32 public_key_{};
};

// The endpoint ID a peer's certificate (DER) stands for: an X.509 certificate of an Ed25519
// key whose self-signature verifies. CryptographicOperationFailed otherwise.
[[nodiscard]] Result<Bytes32> endpoint_id_from_certificate(ByteView der);

}  // namespace ruded::data_plane
