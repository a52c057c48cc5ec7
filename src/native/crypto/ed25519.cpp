#include "native/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

namespace ruded::crypto {

namespace {

// These calls fail only when OpenSSL cannot allocate (or its Ed25519 provider is missing,
// which no supported build has): treat it like any allocation failure.
void check(bool ok) {
  if (!ok) std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  check(ctx != nullptr);
  return ctx;
}

// The y-coordinates of the small-order points as the decoder reads them (the low 255 bits,
// little-endian), after libsodium's ge25519_has_small_order: 0 (order 4), 1 (order 1), the
// two of order 8, p - 1 (order 2), and p and p + 1, which it reduces to 0 and 1. Each goes
// with either sign bit. (Values p + 2 … 2^255 - 1 reduce to 2 … 18, none of them small order.)
constexpr std::uint8_t kSmallOrderY[7][32] = {
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

bool ed25519_is_curve_point(const Bytes32& public_key) {
  struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
  };
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  const std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  check(ctx != nullptr);
  const auto number = [] {
    Bn n(BN_new());
    check(n != nullptr);
    return n;
  };
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  const Bn p = number(), d = number(), y = number(), y2 = number(), u = number(), v = number(), x2 = number(),
           e = number(), t = number();
  check(BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19));
  check(BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr);
  check(BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
        BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()));
  Bytes32 y_bytes = public_key;
  y_bytes[31] &= 0x7f;
  check(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) != nullptr);
  check(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()));
  // x² = (y² - 1) / (d·y² + 1); d is not a square, so the divisor is never 0.
  check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()));
  check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
        BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()));
  check(BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr);
  check(BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()));
  if (BN_is_zero(x2.get())) return true;
  // Euler's criterion: a square exactly when x²^((p-1)/2) is 1.
  check(BN_sub(e.get(), p.get(), BN_value_one()) && BN_rshift1(e.get(), e.get()));
  check(BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()));
  return BN_is_one(t.get());
}

bool ed25519_has_small_order(const Bytes32& public_key) {
  for (const auto& y : kSmallOrderY) {
    bool same = (public_key[31] & 0x7f) == y[31];
    for (std::size_t i = 0; i < 31; ++i) same = same && public_key[i] == y[i];
    if (same) return true;
  }
  return false;
}

struct Ed25519SigningKey::Key {
  Pkey pkey;
};

Ed25519SigningKey::Ed25519SigningKey(Ed25519Secret secret) : key_(std::make_unique<Key>()) {
  // OpenSSL copies the secret into its secure heap (cleared on free) and derives the public
  // key, clearing the expanded secret it used.
  key_->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  check(key_->pkey != nullptr);
  std::size_t length = public_key_.size();
  check(EVP_PKEY_get_raw_public_key(key_->pkey.get(), public_key_.data(), &length) == 1 &&
        length == public_key_.size());
}

Ed25519SigningKey::~Ed25519SigningKey() = default;
Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&&) noexcept = default;

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature signature{};
  MdCtx ctx = new_md_ctx();
  // No digest: Ed25519 signs the message itself.
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) == 1);
  std::size_t length = signature.size();
  check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1 &&
        length == signature.size());
  return signature;
}

Bytes32 ed25519_public_key(Ed25519Secret secret) { return Ed25519SigningKey(secret).public_key(); }

Ed25519Signature ed25519_sign(Ed25519Secret secret, ByteView message) {
  return Ed25519SigningKey(secret).sign(message);
}

bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  // Importing raw key bytes only copies them; the point is decoded inside the verification.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  check(pkey != nullptr);
  MdCtx ctx = new_md_ctx();
  check(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1);
  const bool valid =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refused signature may leave entries on this thread's OpenSSL error queue; nothing
  // reads them, so they are dropped rather than left to pile up.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace ruded::crypto
