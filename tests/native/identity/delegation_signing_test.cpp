/*
 * Checks that the signing functions and the verify functions agree: what is signed passes
 * verification, and a request that breaks a rule is refused with an error instead of being signed.
 * The fixture gives each test a publisher and a delegate key; the tests sign with the publisher's
 * root secret, then look at the payload or at the error text.
 */
#include "native/identity/delegation_signing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/identity/delegation_checks.hpp"
#include "support/test_publisher.hpp"

namespace ruded::identity {
namespace {

using records::Capability;

class DelegationSigningTest : public ::testing::Test {
 protected:
  testing::TestPublisher publisher_;
  // Only the public half is kept, because the delegate signs nothing in these tests.
  Bytes32 delegate_ = testing::test_key(0x22).public_key;
};

TEST_F(DelegationSigningTest, SignedDelegationsPassTheChecksAndNeverRepeat) {
  auto first = sign_key_delegation(publisher_.root().secret.view(), delegate_,
                                   {Capability::SignOffer, Capability::SignCatalog}, 100, 100 + 86'400);
  // Repeats the first call argument for argument, so the differing hashes at the end must come
  // from something the signer adds itself.
  auto second = sign_key_delegation(publisher_.root().secret.view(), delegate_,
                                    {Capability::SignOffer, Capability::SignCatalog}, 100, 100 + 86'400);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(verify_key_delegation(publisher_.root_public_key(), *first).has_value());
  EXPECT_EQ(first->signer_public_key, publisher_.root_public_key());
  EXPECT_EQ(first->payload.publisher_id, publisher_.publisher_id());
  // The capabilities keep the order of the request.
  EXPECT_EQ(first->payload.capabilities, (std::vector{Capability::SignOffer, Capability::SignCatalog}));
  EXPECT_EQ(first->payload.expires_at - first->payload.not_before, 86'400u);
  EXPECT_NE(testing::hash_of(*first), testing::hash_of(*second));
}

TEST_F(DelegationSigningTest, RefusesWhatTheChecksWouldRefuse) {
  const std::string expected = "invalid protocol object: " + std::string(kInvalidDelegationRequest);
  struct Case {
    Bytes32 delegate;
    std::vector<Capability> capabilities;
    std::uint64_t not_before, expires_at;
  };
  // In turn: the root as its own delegate, no capability, a lifetime of zero length (2 to 2) and a
  // repeated capability.
  for (const Case& c : {Case{publisher_.root_public_key(), {Capability::SignChapter}, 1, 2},
                        Case{delegate_, {}, 1, 2}, Case{delegate_, {Capability::SignChapter}, 2, 2},
                        Case{delegate_, {Capability::SignChapter, Capability::SignChapter}, 1, 2}}) {
    auto signed_delegation =
        sign_key_delegation(publisher_.root().secret.view(), c.delegate, c.capabilities, c.not_before, c.expires_at);
    ASSERT_FALSE(signed_delegation.has_value());
    EXPECT_EQ(signed_delegation.error().display(), expected);
  }
}

TEST_F(DelegationSigningTest, RevocationReasonsAreTrimmedAndBounded) {
  const Bytes32 target = testing::filled(7);
  // U+3000 is the ideographic space, so trimming has to know Unicode white space. The space inside
  // "key lost" stays.
  auto trimmed = sign_revocation(publisher_.root().secret.view(), target, 5, "\u3000 key lost \n");
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->payload.reason, "key lost");
  EXPECT_TRUE(verify_revocation(publisher_.root_public_key(), *trimmed).has_value());
  // 259 bytes as given and 256 once trimmed: the signer trims before it measures, whereas
  // verify_revocation measures the reason as it stands.
  EXPECT_TRUE(sign_revocation(publisher_.root().secret.view(), target, 5, "  " + std::string(256, 'r') + " ")
                  .has_value());
  for (const std::string& reason : {std::string("   "), std::string(257, 'r'), std::string()}) {
    auto refused = sign_revocation(publisher_.root().secret.view(), target, 5, reason);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid protocol object: " + std::string(kInvalidRevocationReason));
  }
}

}  // namespace
}  // namespace ruded::identity
