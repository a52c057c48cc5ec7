/*
 * Puts the authorization check through a table of signers, delegations, revocations and times, and
 * reduces each result to one of three outcomes. The publisher's root key needs no delegation,
 * while a delegate needs a genuine, unrevoked one that grants the capability and covers the time.
 * A revocation that the publisher did not sign fails the whole check, whoever signed the object.
 * The object's own signature is judged before that, which the last test shows.
 */
#include "native/identity/authorization.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_publisher.hpp"

namespace ruded::identity {
namespace authorization_test {

using records::Capability;
using testing::TestPublisher;

// Times are in seconds. A fixed present keeps the window edges exact and the results independent
// of the clock.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// InvalidRevocation is kept apart from Refused because it reports a bad input list, not a decision
// about the signer.
enum class Outcome { Authorized, Refused, InvalidRevocation };

class AuthorizationTest : public ::testing::Test {
 protected:
  TestPublisher publisher_;
  testing::TestKey delegate_ = testing::test_key(0x22);
  testing::TestKey stranger_ = testing::test_key(0x33);

  v1::SignedObject<records::ComicManifest> comic_by(const testing::TestKey& key, std::optional<std::uint64_t> at) {
    // The time goes into the signed payload, but the decision uses the signed_at passed beside the
    // object. Several rows reuse an object dated kNow with a different signed_at.
    return testing::sign_with(key, v1::kComicManifestKind,
                              publisher_.comic_payload(testing::filled(0xc0), 1, std::nullopt, at));
  }
  // A delegation of the delegate key valid from `nb` to `exp`.
  SignedDelegation delegation(std::vector<Capability> caps, std::uint64_t nb, std::uint64_t exp, std::uint8_t id = 1) {
    // The id makes two delegations with the same key, capabilities and window differ in content
    // and so in hash, which lets a row revoke one and keep the other.
    return publisher_.delegation(delegate_.public_key, std::move(caps), nb, exp, id);
  }

  static Outcome outcome(const Result<void>& r) {
    if (r) return Outcome::Authorized;
    if (r.error().is_signature_verification_failed()) return Outcome::Refused;
    // Any other error has to carry exactly this text. EXPECT is used because ASSERT cannot appear
    // in a function that returns a value.
    EXPECT_EQ(r.error().display(), "invalid protocol object: invalid revocation");
    return Outcome::InvalidRevocation;
  }
};

TEST_F(AuthorizationTest, DecidesTheTableOfSignersTimesAndRevocations) {
  const auto catalog_day = delegation({Capability::SignCatalog}, kNow - kDay, kNow + kDay);
  const auto offer_only = delegation({Capability::SignOffer}, kNow - kDay, kNow + kDay);
  // The window ran from ten to five days ago. An object signed seven days ago falls inside it, and
  // the revocation dated six days ago falls between that signing and the present.
  const auto lapsed = delegation({Capability::SignCatalog}, kNow - 10 * kDay, kNow - 5 * kDay);
  const auto not_yet = delegation({Capability::SignCatalog}, kNow + 100, kNow + kDay);
  const auto root_comic = comic_by(publisher_.root(), kNow + 100 * kDay);
  const auto delegate_comic = comic_by(delegate_, kNow);
  const auto old_comic = comic_by(delegate_, kNow - 7 * kDay);  // signed while `lapsed` held
  const auto early_comic = comic_by(delegate_, kNow + 200);     // inside `not_yet`, before now + 300

  // The target is a hash, so the same helper revokes either a comic or a delegation. The second
  // argument is the time from which the revocation is in force.
  const auto revoke = [&](const Bytes32& target, std::uint64_t at) { return publisher_.revocation(target, at); };
  // Its target matches nothing in the table, so when it fails a row, the reason is its signer and
  // not what it revokes.
  const auto foreign_revocation = testing::sign_with(stranger_, v1::kRevocationKind,
                                                     publisher_.revocation_payload(testing::filled(0x99), kNow));

  struct Case {
    std::string what;
    v1::SignedObject<records::ComicManifest> object;
    // One usable delegation is enough. Entries that are revoked or not signed by the publisher are
    // passed over, so a bad first entry does not block a good second one.
    std::vector<SignedDelegation> delegations;
    // A revocation is in force from its own second on, measured against now: kNow counts and kNow
    // + 1 does not. The time of signing gives no protection, so an object signed before its
    // delegation was revoked is refused as well.
    std::vector<SignedRevocation> revocations;
    // When absent, now takes its place. For a delegate it may lie at most 300 seconds ahead, so
    // now + 300 passes and now + 301 is refused. The root signer is not held to this and may date
    // an object 100 days ahead.
    std::optional<std::uint64_t> signed_at;
    std::uint64_t now;
    // A delegation's window includes both ends and must contain signed_at in any case. This flag
    // only drops the demand that it contain now too, so an object signed seven days ago under the
    // lapsed delegation passes with it and is refused without it.
    bool allow_lapsed;
    Outcome expected;
  };
  // In the saturation row, now is kMax - 100, and adding 300 would wrap round to a small number.
  // The limit stops at kMax instead, so a signed_at of kMax is still accepted.
  const std::vector<Case> cases = {
      {"root signer, no lists, dated far ahead", root_comic, {}, {}, kNow + 100 * kDay, kNow, false,
       Outcome::Authorized},
      {"root signer revoked in force", root_comic, {}, {revoke(testing::hash_of(root_comic), kNow)}, kNow, kNow,
       false, Outcome::Refused},
      {"root signer revoked from the next second", root_comic, {}, {revoke(testing::hash_of(root_comic), kNow + 1)},
       kNow, kNow, false, Outcome::Authorized},
      {"delegate with the capability", delegate_comic, {catalog_day}, {}, kNow, kNow, false, Outcome::Authorized},
      {"delegate without the capability", delegate_comic, {offer_only}, {}, kNow, kNow, false, Outcome::Refused},
      {"delegate without any delegation", delegate_comic, {}, {}, kNow, kNow, false, Outcome::Refused},
      {"signed_at absent is now", delegate_comic, {catalog_day}, {}, std::nullopt, kNow, false, Outcome::Authorized},
      {"signed_at = now + 300", delegate_comic, {delegation({Capability::SignCatalog}, kNow, kNow + kDay)}, {},
       kNow + 300, kNow, false, Outcome::Authorized},
      {"signed_at = now + 301", delegate_comic, {delegation({Capability::SignCatalog}, kNow, kNow + kDay)}, {},
       kNow + 301, kNow, false, Outcome::Refused},
      {"limit saturates near the largest time", delegate_comic, {delegation({Capability::SignCatalog}, 0, kMax)}, {},
       kMax, kMax - 100, false, Outcome::Authorized},
      {"window includes not_before", delegate_comic, {delegation({Capability::SignCatalog}, kNow, kNow + 10)}, {},
       kNow, kNow, false, Outcome::Authorized},
      {"window includes expires_at", delegate_comic, {delegation({Capability::SignCatalog}, kNow - 10, kNow)}, {},
       kNow, kNow, false, Outcome::Authorized},
      {"one second before not_before", delegate_comic, {delegation({Capability::SignCatalog}, kNow + 1, kNow + 10)},
       {}, kNow, kNow, true, Outcome::Refused},
      {"one second after expires_at", delegate_comic, {delegation({Capability::SignCatalog}, kNow - 10, kNow - 1)}, {},
       kNow, kNow, true, Outcome::Refused},
      {"lapsed, allowed", old_comic, {lapsed}, {}, kNow - 7 * kDay, kNow, true, Outcome::Authorized},
      {"lapsed, not allowed", old_comic, {lapsed}, {}, kNow - 7 * kDay, kNow, false, Outcome::Refused},
      {"not yet valid, allowed", early_comic, {not_yet}, {}, kNow + 200, kNow, true, Outcome::Authorized},
      {"not yet valid, not allowed", early_comic, {not_yet}, {}, kNow + 200, kNow, false, Outcome::Refused},
      {"delegation revoked in force", delegate_comic, {catalog_day}, {revoke(testing::hash_of(catalog_day), kNow)},
       kNow, kNow, false, Outcome::Refused},
      {"delegation revoked after its object was signed", old_comic, {lapsed},
       {revoke(testing::hash_of(lapsed), kNow - 6 * kDay)}, kNow - 7 * kDay, kNow, true, Outcome::Refused},
      {"delegation revocation not yet in force", delegate_comic, {catalog_day},
       {revoke(testing::hash_of(catalog_day), kNow + 1)}, kNow, kNow, false, Outcome::Authorized},
      {"object revoked in force", delegate_comic, {catalog_day}, {revoke(testing::hash_of(delegate_comic), kNow)},
       kNow, kNow, false, Outcome::Refused},
      {"first of two delegations revoked", delegate_comic,
       {catalog_day, delegation({Capability::SignCatalog}, kNow - kDay, kNow + kDay, 2)},
       {revoke(testing::hash_of(catalog_day), kNow)}, kNow, kNow, false, Outcome::Authorized},
      {"delegation that is not genuine is skipped", delegate_comic,
       {testing::sign_with(delegate_, v1::kDelegationKind,
                           publisher_.delegation_payload(delegate_.public_key, {Capability::SignCatalog}, kNow - kDay,
                                                         kNow + kDay)),
        catalog_day},
       {}, kNow, kNow, false, Outcome::Authorized},
      {"only a delegation that is not genuine", delegate_comic,
       {testing::sign_with(delegate_, v1::kDelegationKind,
                           publisher_.delegation_payload(delegate_.public_key, {Capability::SignCatalog}, kNow - kDay,
                                                         kNow + kDay))},
       {}, kNow, kNow, false, Outcome::Refused},
      {"foreign revocation fails a root-signed object", root_comic, {}, {foreign_revocation}, kNow, kNow, false,
       Outcome::InvalidRevocation},
      {"foreign revocation fails a delegate-signed object", delegate_comic, {catalog_day},
       {revoke(testing::filled(0x98), kNow), foreign_revocation}, kNow, kNow, false, Outcome::InvalidRevocation},
  };
  for (const Case& c : cases) {
    const auto result = verify_authorized(c.object, publisher_.root_public_key(), Capability::SignCatalog,
                                          c.delegations, c.revocations, c.signed_at, c.now, c.allow_lapsed);
    // The row's description is printed on a mismatch, since the outcomes alone would not tell
    // which row failed.
    EXPECT_EQ(outcome(result), c.expected) << c.what;
  }
}

TEST_F(AuthorizationTest, ChecksTheObjectSignatureFirst) {
  auto object = comic_by(publisher_.root(), kNow);
  // Changing the payload after signing makes the signature void, although the root key is the
  // right signer.
  object.payload.title = "Changed after signing";
  const auto foreign_revocation = testing::sign_with(stranger_, v1::kRevocationKind,
                                                     publisher_.revocation_payload(testing::filled(0x99), kNow));
  const std::vector<SignedRevocation> revocations{foreign_revocation};
  const auto result = verify_authorized(object, publisher_.root_public_key(), Capability::SignCatalog, {},
                                        revocations, kNow, kNow, false);
  ASSERT_FALSE(result);
  // The foreign revocation alone would give the "invalid revocation" error. Getting this message
  // instead proves that the object's signature was checked first.
  EXPECT_EQ(result.error().display(), "signature verification failed");
}

}  // namespace authorization_test
}  // namespace ruded::identity
