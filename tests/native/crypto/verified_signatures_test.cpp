#include "native/crypto/verified_signatures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "native/crypto/ed25519.hpp"

namespace ruded::crypto {
namespace verified_signatures_test {

Bytes32 secret_of(std::uint8_t seed) {
  Bytes32 secret{};
  secret.fill(seed);
  return secret;
}

struct Triple {
  Bytes32 key;
  Bytes message;
  Bytes signature;
};

Triple signed_triple(std::uint8_t seed, std::string_view text) {
  const Bytes32 secret = secret_of(seed);
  const Ed25519Signature signature = ed25519_sign(secret, as_bytes(text));
  return {ed25519_public_key(secret), to_bytes(text), Bytes(signature.begin(), signature.end())};
}

bool remembered(const Triple& t) { return ed25519_signature_remembered(t.key, t.message, t.signature); }

// Only a triple that verified is remembered, and only these exact bytes: a change to the key,
// the message or the signature is verified on its own and refused.
TEST(VerifiedSignaturesTest, RemembersOnlyValidTriplesByTheirExactBytes) {
  forget_remembered_signatures();
  const Triple good = signed_triple(0x31, "chapter manifest");
  EXPECT_FALSE(remembered(good));
  EXPECT_TRUE(ed25519_verify_remembered(good.key, good.message, good.signature));
  EXPECT_TRUE(remembered(good));
  EXPECT_TRUE(ed25519_verify_remembered(good.key, good.message, good.signature));

  const Triple other_key = signed_triple(0x32, "chapter manifest");
  struct Case {
    const char* name;
    Triple triple;
  };
  Case cases[] = {{"message", good}, {"signature", good}, {"key", good}, {"short signature", good}};
  cases[0].triple.message.back() ^= 1;
  cases[1].triple.signature[63] ^= 1;
  cases[2].triple.key = other_key.key;
  cases[3].triple.signature.pop_back();
  for (const Case& c : cases) {
    EXPECT_FALSE(ed25519_verify_remembered(c.triple.key, c.triple.message, c.triple.signature)) << c.name;
    EXPECT_FALSE(remembered(c.triple)) << c.name;
  }

  forget_remembered_signatures();
  EXPECT_FALSE(remembered(good));
  // A signature this process made, remembered without a verification.
  ed25519_remember_signature(good.key, good.message, good.signature);
  EXPECT_TRUE(remembered(good));
}

// Many more triples than it holds: the memory keeps to its capacity, forgetting the oldest,
// and still answers for the newest.
TEST(VerifiedSignaturesTest, StaysWithinItsCapacity) {
  forget_remembered_signatures();
  const Triple first = signed_triple(0x33, "first");
  ed25519_remember_signature(first.key, first.message, first.signature);
  const Triple base = signed_triple(0x34, "");
  Bytes message(8);
  std::size_t kept = 0;
  const std::size_t total = 4 * kVerifiedSignatureCapacity;
  for (std::size_t i = 0; i < total; ++i) {
    for (std::size_t b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ed25519_remember_signature(base.key, message, base.signature);
  }
  for (std::size_t i = 0; i < total; ++i) {
    for (std::size_t b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(i >> (8 * b));
    if (ed25519_signature_remembered(base.key, message, base.signature)) ++kept;
  }
  EXPECT_LE(kept, kVerifiedSignatureCapacity);
  EXPECT_GT(kept, kVerifiedSignatureCapacity / 2);
  EXPECT_FALSE(remembered(first));
  EXPECT_TRUE(ed25519_signature_remembered(base.key, message, base.signature));  // the last one
  forget_remembered_signatures();
}

}  // namespace verified_signatures_test
}  // namespace ruded::crypto
