/*
 * Pins the exact outcome, success or full error text, of the checks on payload versions,
 * capability lists, key delegations and revocations. Both table tests begin with a payload built
 * by the publisher helper, bend one rule at a time, sign the result again so that the signature
 * itself usually stays good, and compare the flattened outcome with the expected text. Where a row
 * breaks two rules at once, the text it expects shows which rule is judged first.
 */
#include "native/identity/delegation_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/test_publisher.hpp"

namespace ruded::identity {
namespace {

using records::Capability;
using testing::TestPublisher;

// The rows that break a delegation rule other than the version or the signature share this one
// text, so the row's label is what tells them apart when one fails.
constexpr std::string_view kInvalidDelegation = "invalid protocol object: invalid key delegation";
constexpr std::string_view kInvalidRevocation = "invalid protocol object: invalid revocation";
// Has no "invalid protocol object: " prefix, unlike the two texts above, so a bad signature can be
// told from a bad payload.
constexpr std::string_view kSignatureFailed = "signature verification failed";

// Flattens a result to one string, so that success and failure fit the same table column.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().display(); }

TEST(PayloadVersionTest, AcceptsOnlyOne) {
  EXPECT_TRUE(check_payload_version(1));
  // The two neighbours of 1 and the largest 16-bit value. The refused number is repeated in the
  // error text, which is why the expectation is built from v.
  for (const std::uint16_t v : {std::uint16_t{0}, std::uint16_t{2}, std::uint16_t{65535}}) {
    EXPECT_EQ(outcome(check_payload_version(v)), "invalid protocol object: unsupported version " + std::to_string(v));
  }
}

TEST(CapabilityUniquenessTest, FindsAnyRepeat) {
  using C = Capability;
  // An empty list holds no repeat. Refusing it is a separate rule, covered by the "no capability"
  // row further down.
  EXPECT_FALSE(has_duplicate_capability({}));
  EXPECT_FALSE(has_duplicate_capability(std::vector{C::SignOffer}));
  EXPECT_FALSE(has_duplicate_capability(std::vector{C::SignCatalog, C::SignChapter, C::SignOffer, C::IssueAccess}));
  EXPECT_TRUE(has_duplicate_capability(std::vector{C::SignOffer, C::SignOffer}));
  // SignChapter stands second and fifth, so a search that only compared neighbours would miss the
  // repeat.
  EXPECT_TRUE(has_duplicate_capability(std::vector{C::SignCatalog, C::SignChapter, C::SignOffer, C::IssueAccess,
                                                   C::SignChapter}));
}

TEST(KeyDelegationCheckTest, AppliesItsRulesInOrder) {
  const TestPublisher publisher;
  const auto delegate = testing::test_key(0x22);
  // Builds a fresh payload on each call, valid from 100 to 200, so a change made for one row
  // cannot leak into the next.
  const auto base = [&] {
    return publisher.delegation_payload(delegate.public_key, {Capability::SignOffer}, 100, 200);
  };
  // The kind can be overridden so that a delegation payload, properly signed by the root, can be
  // presented under the revocation kind.
  const auto signed_by_root = [&](records::Delegation d, std::string_view kind = v1::kDelegationKind) {
    return testing::sign_with(publisher.root(), kind, std::move(d));
  };
  struct Case {
    std::string what;
    SignedDelegation delegation;
    std::string_view expected;
  };
  // Applies the change before signing. The signature then covers the changed payload, and a
  // refusal has to come from the rule under test.
  auto with = [&](const std::function<void(records::Delegation&)>& change) {
    auto d = base();
    change(d);
    return signed_by_root(std::move(d));
  };
  auto broken_signature = with([](records::Delegation& d) { d.version = 2; });
  // Flipping the lowest bit of the first byte spoils the signature of a payload that also has
  // version 2. The row expects the signature error, so the signature is judged before the version.
  broken_signature.signature[0] ^= 1;
  const Case cases[] = {
      {"genuine", signed_by_root(base()), "ok"},
      {"all four capabilities", with([](auto& d) {
         d.capabilities = {Capability::SignCatalog, Capability::SignChapter, Capability::SignOffer,
                           Capability::IssueAccess};
       }),
       "ok"},
      {"one second lifetime", with([](auto& d) { d.expires_at = d.not_before + 1; }), "ok"},
      {"long expired passes: time is not judged here", with([](auto& d) {
         d.not_before = 1;
         d.expires_at = 2;
       }),
       "ok"},
      {"signed by the delegate", testing::sign_with(delegate, v1::kDelegationKind, base()), kInvalidDelegation},
      {"payload version 2", with([](auto& d) { d.version = 2; }), "invalid protocol object: unsupported version 2"},
      {"payload version 2, broken signature", broken_signature, kSignatureFailed},
      {"kind revocation", signed_by_root(base(), v1::kRevocationKind), kInvalidDelegation},
      {"publisher_id is the root key itself", with([&](auto& d) { d.publisher_id = publisher.root_public_key(); }),
       kInvalidDelegation},
      {"delegate is the root key", with([&](auto& d) { d.delegate_public_key = publisher.root_public_key(); }),
       kInvalidDelegation},
      {"no capability", with([](auto& d) { d.capabilities.clear(); }), kInvalidDelegation},
      {"capability twice", with([](auto& d) { d.capabilities = {Capability::SignOffer, Capability::SignOffer}; }),
       kInvalidDelegation},
      {"five capabilities", with([](auto& d) {
         // The four distinct values and SignCatalog again: the row does not tell whether the
         // length or the repeat caused the refusal.
         d.capabilities = {Capability::SignCatalog, Capability::SignChapter, Capability::SignOffer,
                           Capability::IssueAccess, Capability::SignCatalog};
       }),
       kInvalidDelegation},
      {"not_before equal to expires_at", with([](auto& d) { d.expires_at = d.not_before; }), kInvalidDelegation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify_key_delegation(publisher.root_public_key(), c.delegation)), c.expected) << c.what;
  }
}

TEST(RevocationCheckTest, AppliesItsRulesInOrder) {
  const TestPublisher publisher;
  const auto other = testing::test_key(0x44);
  // Together with the row at zero this covers both ends of the range: no effective time is refused
  // for its value.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto revocation = [&](std::string reason, std::uint64_t at = 5) {
    return publisher.revocation(testing::filled(0x77), at, std::move(reason));
  };
  // The limit counts bytes: these 100 characters would fit a limit of 256 characters, but not one
  // of 256 bytes.
  std::string three_byte_characters;
  for (int i = 0; i < 100; ++i) three_byte_characters += "\xe2\x82\xac";  // U+20AC, 300 bytes in all
  auto wrong_version = publisher.revocation_payload(testing::filled(1), 0);
  wrong_version.version = 0;
  struct Case {
    std::string what;
    SignedRevocation revocation;
    std::string_view expected;
  };
  // Length is measured on the reason as it stands: 256 letters and a space make 257 bytes and are
  // refused, though trimming would bring them back to 256. The white-space row ends in the UTF-8
  // bytes of U+2003, so blankness covers Unicode spaces as well as ASCII ones.
  const Case cases[] = {
      {"one letter between spaces", revocation("  x  "), "ok"},
      {"effective at zero", revocation("lost", 0), "ok"},
      {"effective at the largest time", revocation("lost", kMax), "ok"},
      {"exactly 256 bytes", revocation(std::string(256, 'r')), "ok"},
      {"257 bytes, the last a space", revocation(std::string(256, 'r') + " "), kInvalidRevocation},
      {"100 three-byte characters", revocation(three_byte_characters), kInvalidRevocation},
      {"empty reason", revocation(""), kInvalidRevocation},
      {"only white space", revocation(" \t\n\r\v\f \xe2\x80\x83"), kInvalidRevocation},
      {"signed by another key",
       testing::sign_with(other, v1::kRevocationKind, publisher.revocation_payload(testing::filled(1), 0)),
       kInvalidRevocation},
      {"kind key-delegation",
       testing::sign_with(publisher.root(), v1::kDelegationKind, publisher.revocation_payload(testing::filled(1), 0)),
       kInvalidRevocation},
      {"payload version 0", testing::sign_with(publisher.root(), v1::kRevocationKind, wrong_version),
       "invalid protocol object: unsupported version 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify_revocation(publisher.root_public_key(), c.revocation)), c.expected) << c.what;
  }
  // The root key, kind and version are all right here. Only publisher_id differs from the root's
  // own identifier, so a root cannot revoke in another publisher's name.
  auto foreign_publisher = publisher.revocation_payload(testing::filled(1), 0);
  foreign_publisher.publisher_id = testing::filled(0x01);
  EXPECT_EQ(outcome(verify_revocation(publisher.root_public_key(),
                                      testing::sign_with(publisher.root(), v1::kRevocationKind, foreign_publisher))),
            kInvalidRevocation);
}

}  // namespace
}  // namespace ruded::identity
