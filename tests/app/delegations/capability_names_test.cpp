/*
 * Checks the path of delegation capabilities from command names to enum values and back to the
 * text a caller sees. Parsing turns a list of names into capabilities or a single error text,
 * while the summary turns a signed delegation into a row of names, hex strings and times. The last
 * test fixes the exact JSON of such rows. The tests share no state and touch no files.
 */
#include "app/delegations/capability_names.hpp"

#include <gtest/gtest.h>

#include "native/encoding/hex.hpp"
#include "support/test_publisher.hpp"

namespace ruded::app {
namespace {

using records::Capability;

TEST(CapabilityNamesTest, ParsesTheCommandLayerNames) {
  struct Case {
    std::vector<std::string> names;
    std::expected<std::vector<Capability>, std::string> expected;
  };
  const auto error = [](std::string text) { return std::unexpected(std::move(text)); };
  // The order of the names is kept, not sorted. Matching is exact: a capital letter or a space at
  // either end makes a name unknown, and the error repeats it with that space. With "signOffer",
  // "bogus", "signOffer" the unknown name is reported and not the repeat.
  const Case cases[] = {
      {{"signOffer"}, std::vector{Capability::SignOffer}},
      {{"issueAccess", "signCatalog"}, std::vector{Capability::IssueAccess, Capability::SignCatalog}},
      {{"signChapter", "signCatalog", "signOffer", "issueAccess"},
       std::vector{Capability::SignChapter, Capability::SignCatalog, Capability::SignOffer, Capability::IssueAccess}},
      {{"SignOffer"}, error("Unknown delegation capability: SignOffer.")},
      {{" signOffer"}, error("Unknown delegation capability:  signOffer.")},
      {{"signOffer "}, error("Unknown delegation capability: signOffer .")},
      {{"signOffer", "signOffer"}, error("Delegation capabilities must be unique.")},
      {{"signOffer", "bogus", "signOffer"}, error("Unknown delegation capability: bogus.")},
      {{}, error("Choose at least one delegation capability.")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_delegation_capabilities(c.names), c.expected);
}

TEST(CapabilityNamesTest, SummarisesAStoredDelegation) {
  const testing::TestPublisher publisher;
  const auto delegate = testing::test_key(0x22);
  const auto delegation =
      publisher.delegation(delegate.public_key, {Capability::IssueAccess, Capability::SignOffer}, 1000, 2000);
  auto summary = build_delegation_summary(delegation, true);
  ASSERT_TRUE(summary);
  // The hash is taken over the canonical bytes of the whole signed object, not over its payload
  // alone.
  EXPECT_EQ(summary->object_hash, encoding::hex_encode(crypto::sha256(testing::canonical_bytes(delegation))));
  EXPECT_EQ(summary->delegate_public_key, encoding::hex_encode(delegate.public_key));
  EXPECT_EQ(summary->capabilities, (std::vector<std::string>{"issueAccess", "signOffer"}));
  EXPECT_EQ(summary->not_before, 1000u);
  EXPECT_EQ(summary->expires_at, 2000u);
  EXPECT_TRUE(summary->revoked);
  EXPECT_EQ(build_delegation_summary(delegation, true), summary);

  auto resigned = delegation;
  // One flipped bit in the last of the 64 signature bytes leaves the payload as it was, yet the
  // row must get another hash.
  resigned.signature[63] ^= 1;
  EXPECT_NE(build_delegation_summary(resigned, true)->object_hash, summary->object_hash);
}

TEST(DelegationSummaryJsonTest, OneRowIsAnObjectAndTheListAnArrayOfThem) {
  // The expiry is 2^64 - 1, the largest 64-bit value. It must be printed digit for digit; passing
  // through a double would round it to 18446744073709551616. The capability strings are written as
  // given, with no mapping to the command names.
  const contract::DelegationSummary delegation{"h", "k", {"SignChapter", "SignOffer"}, 1, 18446744073709551615u,
                                               false};
  const std::string one =
      R"({"objectHash":"h","delegatePublicKey":"k","capabilities":["SignChapter","SignOffer"],"notBefore":1,)"
      R"("expiresAt":18446744073709551615,"revoked":false})";
  EXPECT_EQ(records::to_json_text(delegation), one);
  EXPECT_EQ(records::to_json_text(std::vector<contract::DelegationSummary>{delegation, delegation}),
            "[" + one + "," + one + "]");
  EXPECT_EQ(records::to_json_text(std::vector<contract::DelegationSummary>{}), "[]");
}

}  // namespace
}  // namespace ruded::app
