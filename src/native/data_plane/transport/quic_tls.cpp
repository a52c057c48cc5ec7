/*
 * Sets up the TLS 1.3 session of a QUIC connection and the credentials it uses. Peers are
 * identified by the Ed25519 key in their certificate, not by a certificate authority.
 * make_credentials attaches verify_peer, which runs during the handshake, finds its connection
 * through the session pointer that setup_tls stored, and records the peer's key there. setup_tls
 * needs c.conn to exist already, because it ends by handing the session to ngtcp2.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <string>
#include <string_view>

#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/tls_identity.hpp"

namespace ruded::data_plane::detail {

namespace {

// The order matters: versions and signatures are emptied first, then each is given its one
// permitted entry. QUIC does not use the TLS 1.3 middlebox compatibility mode, hence the last
// flag.
constexpr std::string_view kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

Conn& conn_of(gnutls_session_t session) {
  // The session pointer is the ngtcp2_crypto_conn_ref that ngtcp2's GnuTLS helpers expect; the
  // connection sits one step behind it in user_data.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<Conn*>(ref->user_data);
}

// Both sides: exactly one certificate, an Ed25519 key with a valid self-signature. The
// server takes it as the peer's endpoint ID; the requester requires the expected one.
int verify_peer(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned int count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
  if (certificates == nullptr || count != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = endpoint_id_from_certificate({certificates[0].data, certificates[0].size});
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  Conn& c = conn_of(session);
  if (c.expected_peer && *c.expected_peer != *key) return GNUTLS_E_CERTIFICATE_ERROR;
  // Written only after every check has passed; the non-zero returns above abort the handshake.
  c.peer_id = *key;
  return 0;
}

// GNUTLS_ALPN_MANDATORY lets a ClientHello without ALPN through; this refuses it.
int check_alpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != kDataAlpn.size() ||
      std::memcmp(selected.data, kDataAlpn.data(), kDataAlpn.size()) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

bool setup_tls(Conn& c, gnutls_certificate_credentials_t credentials) {
  const unsigned int flags =
      c.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA : GNUTLS_CLIENT;
  if (gnutls_init(&c.tls, flags) < 0) return false;
  const int configured = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0) return false;
  if (gnutls_priority_set_direct(c.tls, std::string(kPriorities).c_str(), nullptr) < 0) return false;
  // GnuTLS keeps only this address, so c.ref must stay in place as long as the session is used.
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials) < 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kDataAlpn.data())),
                      static_cast<unsigned int>(kDataAlpn.size())};
  if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return false;
  if (c.server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    // The hook runs after the ClientHello is processed, when the ALPN choice is known.
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_alpn);
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

Result<gnutls_certificate_credentials_t> make_credentials(const TlsIdentity* identity) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    return std::unexpected(NativeError::cryptographic_operation_failed());
  }
  if (identity != nullptr) {
    if (auto ok = identity->install(credentials); !ok) {
      // On success the caller owns the credentials and must free them; on this path the caller
      // never receives them.
      gnutls_certificate_free_credentials(credentials);
      return std::unexpected(ok.error());
    }
  }
  gnutls_certificate_set_verify_function(credentials, verify_peer);
  return credentials;
}

}  // namespace ruded::data_plane::detail
