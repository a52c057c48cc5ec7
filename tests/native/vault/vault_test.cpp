/*
 * Tests the single-piece vault container and the two layers below it, from the bottom up. The
 * cipher and the key derivation are checked against fixed values, then containers are sealed,
 * opened, damaged and built by hand. A container is the magic (8 bytes), version (1), salt (16),
 * nonce (24), ciphertext and tag (16), so it is 65 bytes longer than its payload. The passphrase
 * and salt give the key, and the version decides the associated data, which is why altering any of
 * these makes opening fail.
 */
#include "native/vault/vault.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/encoding/hex.hpp"
#include "native/vault/detail/vault_cipher.hpp"

namespace ruded::vault {
namespace vault_test {

// Dereferences the result unchecked, so it is meant for valid hex literals in the tests.
Bytes unhex(std::string_view text) { return *encoding::hex_decode(text); }

constexpr std::string_view kPassphrase = "correct horse battery";

// draft-irtf-cfrg-xchacha-03, appendix A.3.1 (AEAD_XChaCha20_Poly1305).
TEST(VaultCipherTest, MatchesXChaChaDraftVector) {
  const Bytes key_bytes = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string_view expected_ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c"
      "216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615"
      "c68b13b52e";
  // The spans have a fixed extent, so the decoded vectors must be exactly 32 and 24 bytes: 64 and
  // 48 hex digits above.
  const crypto::SecretKey32 key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  const std::span<const std::uint8_t, 24> nonce_view(nonce.data(), 24);

  // Input and output are the same buffer here, which pins down that xchacha_seal may overwrite its
  // plaintext. The tag is returned separately, so the buffer keeps its length.
  Bytes buffer = to_bytes(plaintext);  // sealed in place
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(detail::xchacha_seal(key, nonce_view, ad, buffer, buffer, tag));
  EXPECT_EQ(encoding::hex_encode(buffer), expected_ciphertext);
  EXPECT_EQ(encoding::hex_encode(tag), "c0875924c1c7987947deafd8780acf49");

  // The output has to be sized beforehand, as the function fills a span and cannot grow it.
  Bytes opened(buffer.size());
  ASSERT_TRUE(detail::xchacha_open(key, nonce_view, ad, buffer, tag, opened));
  EXPECT_EQ(as_text(opened), plaintext);

  // The associated data is authenticated, not encrypted.
  Bytes other_ad = ad;
  other_ad.back() ^= 1;
  EXPECT_FALSE(detail::xchacha_open(key, nonce_view, other_ad, buffer, tag, opened));
}

// The Debian argon2 tool: printf password | argon2 somesalt01234567 -id -t 3 -m 16 -p 1 -l 32 -r
TEST(VaultKeyTest, DerivationMatchesArgon2Tool) {
  const std::string_view salt = "somesalt01234567";
  // "password" has 8 bytes, yet a key is derived: the 12-byte minimum is enforced by the callers
  // that seal, not here. The salt text is exactly 16 characters, as the fixed-extent span
  // requires.
  auto key = derive_vault_key("password", std::span<const std::uint8_t, 16>(as_bytes(salt).data(), 16));
  ASSERT_TRUE(key);
  EXPECT_EQ(encoding::hex_encode(key->view()), "ae5c07329066ac1e58c39e2d74bb9ee56c9dfa411a88866cf2de9fb4cb61601d");
}

TEST(VaultKeyTest, AssociatedDataByVersion) {
  // Version 1 authenticates the magic alone, version 2 the magic and the version byte. Changing
  // either would make existing containers unreadable.
  EXPECT_EQ(as_text(*vault_associated_data(1)), "ZARVAULT");
  EXPECT_EQ(*vault_associated_data(2), to_bytes("ZARVAULT\x02"));
  // Values on both sides of the valid range are refused, including 3 and 4, which belong to the
  // stream format and are not containers.
  for (std::uint8_t version : {0, 3, 4, 255}) {
    EXPECT_EQ(vault_associated_data(version).error().display(), "invalid protocol object: invalid vault header");
  }
}

TEST(VaultContainerTest, SealsAndOpens) {
  const Bytes payload = to_bytes("the publisher's record");
  auto first = seal_vault_container(payload, kPassphrase);
  auto second = seal_vault_container(payload, kPassphrase);
  ASSERT_TRUE(first && second);
  // 9 + 16 + 24 + 16 = 65 bytes of framing, so the 22-byte payload becomes 87 bytes.
  EXPECT_EQ(first->size(), payload.size() + 65);
  EXPECT_EQ(as_text(ByteView(*first).first(9)), "ZARVAULT\x02");
  EXPECT_NE(*first, *second);  // fresh salt and nonce per seal

  // Each container carries its own salt and nonce, so both open with nothing but the passphrase.
  for (const Bytes* sealed : {&*first, &*second}) {
    auto opened = open_vault_container(*sealed, kPassphrase);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), payload);
  }
}

TEST(VaultContainerTest, PassphraseLengthIsCountedInBytes) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  // The first two cases sit on either side of the limit, at 11 and 12 bytes. The third has just 6
  // characters but 12 bytes, and would be refused if characters were counted.
  const Case cases[] = {
      {"eleven byte", false},
      {"twelve bytes", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // six two-byte characters
  };
  for (const auto& c : cases) {
    auto sealed = seal_vault_container(to_bytes("x"), c.passphrase);
    EXPECT_EQ(sealed.has_value(), c.accepted) << c.passphrase;
    if (!c.accepted) {
      EXPECT_EQ(sealed.error().display(), "invalid protocol object: vault passphrase must be at least 12 bytes");
    }
  }
  // Opening never checks the length: a short passphrase just fails authentication.
  auto sealed = seal_vault_container(to_bytes("x"), "twelve bytes");
  EXPECT_EQ(open_vault_container(*sealed, "short").error().kind(), NativeError::Kind::CryptographicOperationFailed);
}

TEST(VaultContainerTest, RefusesBadHeadersBeforeDerivingAKey) {
  auto sealed = seal_vault_container(to_bytes("payload"), kPassphrase);
  ASSERT_TRUE(sealed);
  Bytes wrong_magic = *sealed;
  wrong_magic[0] = 'z';
  Bytes version0 = *sealed;
  version0[8] = 0;
  Bytes version3 = *sealed;
  version3[8] = 3;
  // The magic and version are right, but zero padding brings it to 64 bytes, one short of the 65
  // that an empty payload needs. The size is thus part of the header check, unlike for streams,
  // where nine bytes suffice.
  Bytes header_only = to_bytes("ZARVAULT\x02");
  header_only.resize(64);
  // The opener and the quick header test must agree on each of these inputs, the empty one
  // included.
  for (const Bytes& bytes : {wrong_magic, version0, version3, header_only, Bytes{}}) {
    auto opened = open_vault_container(bytes, kPassphrase);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "invalid protocol object: invalid vault header");
    EXPECT_FALSE(has_vault_container_header(bytes));
  }
}

TEST(VaultContainerTest, AnyDamageFailsAuthentication) {
  auto sealed = seal_vault_container(to_bytes("sixteen byte msg"), kPassphrase);
  ASSERT_TRUE(sealed);
  struct Damage {
    const char* region;
    std::size_t offset;
  };
  // The payload is 16 bytes, so the container has 81: salt at 9 to 24, nonce at 25 to 48,
  // ciphertext at 49 to 64, tag at 65 to 80. The offsets touch the edges of these regions, and the
  // payload length must stay at 16 for them to hold.
  const Damage damages[] = {{"salt", 9}, {"nonce", 25}, {"nonce tail", 48}, {"ciphertext", 49},
                            {"ciphertext end", 64}, {"tag", 65}, {"tag end", 80}};
  for (const auto& damage : damages) {
    Bytes bytes = *sealed;
    bytes[damage.offset] ^= 0x01;
    EXPECT_EQ(open_vault_container(bytes, kPassphrase).error().kind(),
              NativeError::Kind::CryptographicOperationFailed)
        << damage.region;
  }
  Bytes downgraded = *sealed;
  downgraded[8] = 1;  // version is in the associated data
  // At 80 bytes this still passes the header check. The last 16 bytes are then taken as the tag,
  // one byte off from the real one, so authentication fails.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  for (const Bytes& bytes : {downgraded, truncated}) {
    EXPECT_EQ(open_vault_container(bytes, kPassphrase).error().display(), "cryptographic operation failed");
  }
  // The passphrase differs by one added character and gives the same error as damage, so the
  // caller cannot tell the two apart.
  EXPECT_EQ(open_vault_container(*sealed, "correct horse battery!").error().display(),
            "cryptographic operation failed");
}

// A container of the older version 1 (the magic alone as associated data), built by hand.
TEST(VaultContainerTest, OpensVersionOne) {
  // The unlisted elements are zero, so salt and nonce are fixed and the container is the same on
  // each run.
  const std::array<std::uint8_t, 16> salt{1, 2, 3};
  const std::array<std::uint8_t, 24> nonce{9, 8, 7};
  auto key = derive_vault_key(kPassphrase, salt);
  ASSERT_TRUE(key);
  const Bytes payload = to_bytes("old payload");
  Bytes container = to_bytes("ZARVAULT\x01");
  container.insert(container.end(), salt.begin(), salt.end());
  container.insert(container.end(), nonce.begin(), nonce.end());
  Bytes body(payload.size());
  std::array<std::uint8_t, 16> tag{};
  // The associated data leaves out the version byte although the container carries it; that is the
  // sole difference from version 2.
  ASSERT_TRUE(detail::xchacha_seal(*key, nonce, as_bytes("ZARVAULT"), payload, body, tag));
  container.insert(container.end(), body.begin(), body.end());
  container.insert(container.end(), tag.begin(), tag.end());

  auto opened = open_vault_container(container, kPassphrase);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), payload);
  // The same bytes labelled as version 2 are checked against associated data that includes the
  // version byte, so the tag no longer matches.
  container[8] = 2;
  EXPECT_FALSE(open_vault_container(container, kPassphrase));
}

TEST(VaultContainerTest, EmptyPayloadIsSixtyFiveBytes) {
  // An empty payload is valid, not an error: the container still carries a tag, and opening it
  // gives an empty result that counts as success.
  auto sealed = seal_vault_container({}, kPassphrase);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 65u);
  auto opened = open_vault_container(*sealed, kPassphrase);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(VaultSealerTest, SealsOnlyOnce) {
  auto sealer = VaultSealer::create(kPassphrase);
  ASSERT_TRUE(sealer);
  // The right to seal moves with the object: the source refuses from here on, while the target may
  // seal once.
  VaultSealer moved = std::move(*sealer);
  EXPECT_FALSE(std::move(*sealer).seal(to_bytes("a")));  // NOLINT(bugprone-use-after-move): the refusal is the point
  EXPECT_TRUE(std::move(moved).seal(to_bytes("a")));
  // A successful seal uses the sealer up, so a second call on the same object returns an error
  // instead of another container.
  EXPECT_FALSE(std::move(moved).seal(to_bytes("a")));
}

}  // namespace vault_test
}  // namespace ruded::vault
