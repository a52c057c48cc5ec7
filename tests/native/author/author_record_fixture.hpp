// An author vault record for the workflow tests: a fixed root secret, chapters with keys,
// and the reader side of an access request (an X25519 key pair and a request of a given
// offer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/crypto/hpke.hpp"
#include "native/author/author_vault.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/payment/payment_verifier.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author::testing {

using ruded::testing::filled;

inline constexpr std::uint64_t kNow = 1'700'000'000;
inline const Bytes32 kChapter = filled(0xc1);
inline const Bytes32 kSecondChapter = filled(0xc2);
inline const Bytes32 kThirdChapter = filled(0xc3);
inline const Bytes32 kComic = filled(0xc0);

inline AuthorVault make_record(std::vector<Bytes32> chapters = {kChapter, kSecondChapter, kThirdChapter}) {
  AuthorVault record;
  record.payment_verifier = payment::free_rail();
  record.payload.root_secret = crypto::SecretKey32(filled(0x11));
  std::uint8_t key = 0x90;
  for (const Bytes32& chapter : chapters) record.payload.chapter_keys.emplace(chapter, crypto::SecretKey32(filled(key++)));
  return record;
}

inline Bytes32 publisher_of(const AuthorVault& record) { return identity::vault_publisher_id(record.payload); }

// A reader's X25519 key pair, derived from a seed byte.
inline crypto::HpkeKeyPair reader_keys(std::uint8_t seed = 0x21) {
  const Bytes ikm(32, seed);
  auto keys = crypto::hpke_derive_key_pair(ikm);
  EXPECT_TRUE(keys.has_value());
  return std::move(*keys);
}

}  // namespace ruded::author::testing
