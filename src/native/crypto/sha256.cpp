/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP calls, either in one call or piece by piece over
 * a context held on the heap. A failed OpenSSL call aborts the process, so callers have no error
 * path.
 */
#include "native/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace ruded::crypto {

namespace {
// Digest calls fail only when OpenSSL cannot allocate: treat it like any allocation failure.
void check(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

Bytes32 sha256(ByteView data) {
  Bytes32 out{};
  unsigned int length = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr));
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}
Sha256::~Sha256() = default;
// Moving hands over state_ and leaves the source null, so a moved-from object may only be assigned
// to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) { check(EVP_DigestUpdate(state_->ctx, data.data(), data.size())); }

Bytes32 Sha256::finish() {
  Bytes32 out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out.data(), &length));
  // A finalised context takes no more data until it is initialised again; this starts the next
  // message.
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return out;
}

}  // namespace ruded::crypto
