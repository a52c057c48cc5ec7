/*
 * Checks who may have signed the objects in a restored namespace. Each test builds a map from path
 * to bytes, signed by the publisher's root key, a delegate or a stranger, and validates it against
 * the fixture publisher's id and root public key. A delegate's manifest passes only if the same
 * map holds a delegation granting the matching capability. Other cases cover objects refused
 * whatever delegations are present, and the size bounds applied before decoding.
 */
#include "native/backup/namespace_authorization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/backup/backup_limits.hpp"
#include "backup_objects.hpp"

namespace ruded::backup {
namespace {

using records::Capability;
using testing::NamespaceFile;

class NamespaceAuthorizationTest : public ::testing::Test {
 protected:
  // Judges the files against the fixture's publisher, so an object signed by any other identity
  // counts as foreign. Returns "ok" or the error text.
  std::string validate(const std::map<std::string, Bytes>& files) {
    auto result = validate_restored_namespace(files, publisher_.publisher_id(), publisher_.root_public_key());
    return result ? "ok" : result.error();
  }

  testing::TestPublisher publisher_;
  // Has no rights by itself: a test must put a delegation for this key into the map.
  testing::TestKey delegate_ = testing::test_key(0x22);
};

TEST_F(NamespaceAuthorizationTest, EmptyAndRootSignedNamespacesPass) {
  EXPECT_EQ(validate({}), "ok");
  EXPECT_EQ(validate(testing::as_map({testing::chapter_file(publisher_, 1), testing::comic_file(publisher_, 1),
                                      testing::publisher_manifest_file(publisher_)})),
            "ok");
}

// Paths are map keys, so a comic manifest comes before its delegation and a chapter manifest after
// it. The verdict must not depend on that order.
TEST_F(NamespaceAuthorizationTest, DelegatedManifestsNeedTheirCapabilityWhereverTheDelegationSorts) {
  const NamespaceFile chapter = testing::chapter_file(publisher_, 1, &delegate_);
  const NamespaceFile comic = testing::comic_file(publisher_, 1, &delegate_);
  const NamespaceFile catalog_only = testing::delegation_file(publisher_, delegate_.public_key, {Capability::SignCatalog}, 1);
  const NamespaceFile chapter_right = testing::delegation_file(publisher_, delegate_.public_key, {Capability::SignChapter}, 2);
  // "delegations/…" sorts after "comic-manifests/…" and before "manifests/…": both orders occur.
  EXPECT_EQ(validate(testing::as_map({chapter})), kUnauthorizedDelegatedObject);
  EXPECT_EQ(validate(testing::as_map({chapter, catalog_only})), kUnauthorizedDelegatedObject);
  // The delegate holds two delegations and one of them fits. The catalog-only one does not block
  // the chapter.
  EXPECT_EQ(validate(testing::as_map({chapter, catalog_only, chapter_right})), "ok");
  EXPECT_EQ(validate(testing::as_map({comic, catalog_only})), "ok");
  // Rights do not carry over: the chapter capability does not cover a comic manifest.
  EXPECT_EQ(validate(testing::as_map({comic, chapter_right})), kUnauthorizedDelegatedObject);
}

// Neither the validity period nor a revocation is held against a signature here, so chapters
// signed under an old delegation can still be restored.
TEST_F(NamespaceAuthorizationTest, ExpiredOrRevokedDelegationsStillAuthorize) {
  // The fixture's delegation lapsed in 2020, and a revocation of it is in the backup too.
  const auto delegation = publisher_.delegation(delegate_.public_key, {Capability::SignChapter}, 1'600'000'000, 1'600'086'400);
  EXPECT_EQ(validate(testing::as_map({testing::chapter_file(publisher_, 1, &delegate_),
                                      testing::namespace_file(manifests::kDelegationDir, delegation),
                                      testing::revocation_file(publisher_, testing::hash_of(delegation))})),
            "ok");
}

// Four refusals with their own causes. The first two have dedicated errors, while the last two
// fail as invalid protocol objects with the object's kind in the text.
TEST_F(NamespaceAuthorizationTest, ObjectsThatTheRootKeyDidNotAuthorizeAreRefused) {
  const testing::TestPublisher other(0x33);
  // A valid object of another publisher.
  EXPECT_EQ(validate(testing::as_map({testing::chapter_file(other, 1)})), kInvalidPublisherObject);
  // A publisher manifest signed by a delegate holding every capability.
  EXPECT_EQ(validate(testing::as_map({testing::publisher_manifest_file(publisher_, &delegate_),
                                      testing::delegation_file(publisher_, delegate_.public_key,
                                                               {Capability::SignCatalog, Capability::SignChapter,
                                                                Capability::SignOffer, Capability::IssueAccess})})),
            kUnauthorizedPublisherManifest);
  // A delegation signed by a key other than the root key, naming this publisher.
  const NamespaceFile foreign = testing::namespace_file(
      manifests::kDelegationDir,
      testing::sign_with(delegate_, v1::kDelegationKind,
                         publisher_.delegation_payload(testing::test_key(0x44).public_key, {Capability::SignChapter}, 1, 2)));
  // The payload names the right publisher but the delegate signed it, so a delegate cannot hand
  // out rights in the publisher's name.
  EXPECT_EQ(validate(testing::as_map({foreign})), "invalid protocol object: invalid key delegation");
  // A revocation with a blank reason.
  const NamespaceFile blank = testing::namespace_file(
      manifests::kRevocationDir, publisher_.revocation(testing::filled(9), 1, "   "));
  EXPECT_EQ(validate(testing::as_map({blank})), "invalid protocol object: invalid revocation");
}

// An empty file and one a byte over the limit give the same error, at a valid path, so size alone
// decides.
TEST_F(NamespaceAuthorizationTest, SingleBlobFileSizesAreBounded) {
  const NamespaceFile chapter = testing::chapter_file(publisher_, 1);
  std::map<std::string, Bytes> files{{chapter.path, Bytes{}}};
  EXPECT_EQ(validate(files), kInvalidPublisherObject);
  files[chapter.path] = Bytes(kMaxObjectFileBytes + 1, 0xa0);
  EXPECT_EQ(validate(files), kInvalidPublisherObject);
  // 8 MiB exactly passes the size step and fails at decoding.
  files[chapter.path] = Bytes(kMaxObjectFileBytes, 0xa0);
  // Only the prefix is compared, since the rest is the decoder's detail. The prefix itself shows
  // that the size step was passed.
  EXPECT_TRUE(validate(files).starts_with("invalid protocol object: "));
}

}  // namespace
}  // namespace ruded::backup
