// Manifest registration against a run without a transport: what a signed chapter manifest
// registers, the skip texts and their keys, room making among prefetched content, and the
// generation rule.
#include "app/data_plane/manifest_registration.hpp"

#include "data_plane_run_fixture.hpp"

#include <future>
#include <string>

#include "app/data_plane/content_registration.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/content_identity.hpp"

namespace ruded::app {
namespace manifest_registration_test {

using manifests::SignedChapterManifest;
using data_plane_testing::filled;
using data_plane_testing::numbered;

// Signs manifests over blobs placed in the fixture's store, passes them to
// run_manifest_registration and reads back the run's roots, the content records and the error
// texts. Each test uses its own chapter bytes, which give each manifest its own content root. A
// skip text is stored under that root when one can be derived, and otherwise under the hash of the
// signed manifest. Registration needs a run started beforehand and a generation that is still
// current, or it changes nothing.
class ManifestRegistrationTest : public data_plane_testing::DataPlaneRunTest {
 protected:
  // A manifest of `pages` stored blobs of chapter `chapter`, signed under `kind`.
  SignedChapterManifest manifest(std::uint8_t chapter, std::size_t pages,
                                 std::string_view kind = v1::kChapterManifestKind) {
    records::ChapterManifest payload;
    payload.publisher_id = filled(0xA0);
    payload.comic_id = filled(0xB0);
    payload.chapter_id = filled(chapter);
    payload.title = "Chapter";
    for (std::size_t i = 0; i < pages; ++i) {
      // The root given here is a placeholder: only the blob id and size are taken from the
      // descriptor. The seed is cut to a byte, so chapter 0x12, page 1 gives 0x121, stored as
      // 0x21; the size 100 + i also sets pages apart.
      const auto descriptor = add_blob(filled(1), static_cast<std::uint8_t>(chapter * 16 + i), 100 + i);
      records::PageBlobDescriptor page;
      page.page_index = static_cast<std::uint32_t>(i);
      page.variant = "original";
      page.media_type = "image/avif";
      page.plaintext_size = 90;
      // The size of the stored blob, which is the one the content descriptors carry; the plaintext
      // size plays no part in them.
      page.ciphertext_size = descriptor.size_bytes;
      page.blob_id = descriptor.blob_id;
      payload.pages.push_back(page);
    }
    const Bytes32 secret = filled(0x42);
    return SignedChapterManifest::sign(secret, kind, std::move(payload)).value();
  }

  static Bytes32 root_of(const SignedChapterManifest& signed_manifest) {
    // Throws when no root can be derived, as with a manifest without pages or with a zero chapter;
    // tests look those up by hash_of instead.
    return manifest_content_root(signed_manifest).value();
  }
  static Bytes32 hash_of(const SignedChapterManifest& signed_manifest) {
    // Covers the signed form, so take the hash after the last change to the manifest.
    return crypto::sha256(records::to_canonical_cbor(signed_manifest).value());
  }

  void register_manifest(const SignedChapterManifest& signed_manifest, std::optional<std::uint64_t> at = std::nullopt) {
    // Without an explicit number the generation is read at the call, so the registration counts as
    // current.
    run(run_manifest_registration(state_, signed_manifest, at.value_or(generation())));
  }

  // Fills the 32 places with one-blob roots numbered 0 .. 31, registered as `prefetched` says.
  void fill_roots(const std::set<std::uint16_t>& prefetched = {}) {
    for (std::uint16_t n = 0; n < 32; ++n) {
      const Bytes32 root = numbered(n);
      // Each root gets a different seed and so a blob of its own. The expected true means that the
      // root was really taken, which the tests of a full server depend on.
      ASSERT_EQ(run(register_content_blobs(root, {add_blob(root, static_cast<std::uint8_t>(n))}, generation(), state_,
                                           prefetched.contains(n))),
                true);
    }
  }

  void set_sequence(const Bytes32& root, std::uint64_t sequence) {
    run([](DataPlaneState state, Bytes32 at, std::uint64_t value) -> async::awaitable<void> {
      auto content = co_await state.registered_content->lock();
      // Overrides the order in which registrations were made; at() throws if the root has no
      // record.
      content->at(at).sequence = value;
    }(state_, root, sequence));
  }
};

TEST_F(ManifestRegistrationTest, DescriptorsFollowThePages) {
  const auto signed_manifest = manifest(0x11, 3);
  auto content = manifest_content_descriptors(signed_manifest);
  ASSERT_TRUE(content) << content.error();
  std::vector<Bytes32> ids;
  for (const auto& page : signed_manifest.payload.pages) ids.push_back(page.blob_id);
  // The root is worked out again from the chapter id and the blob ids in page order, so a
  // reordered or dropped page would show here.
  EXPECT_EQ(content->content_root, v1::content_id(filled(0x11), ids).value());
  ASSERT_EQ(content->descriptors.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(content->descriptors[i].blob_id, ids[i]);
    EXPECT_EQ(content->descriptors[i].size_bytes, 100 + i);
    EXPECT_EQ(content->descriptors[i].content_root, content->content_root);
  }
}

TEST_F(ManifestRegistrationTest, RegistersAPublishedChapterAndClearsItsEarlierTexts) {
  auto running = start_run();
  const auto signed_manifest = manifest(0x12, 2);
  const Bytes32 root = root_of(signed_manifest);
  // Texts are planted under both possible keys, since an earlier attempt may have failed before or
  // after its root could be derived.
  set_registration_error(root, "earlier");
  set_registration_error(hash_of(signed_manifest), "earlier too");
  register_manifest(signed_manifest);
  EXPECT_EQ(registered_roots(*running), std::set<Bytes32>{root});
  EXPECT_EQ(authorized(*running).at(root).size(), 2U);
  EXPECT_FALSE(registered_content().at(root).prefetched);
  EXPECT_TRUE(registration_errors().empty());
  // Again: the room check passes at once and the record is rewritten.
  register_manifest(signed_manifest);
  EXPECT_EQ(registered_content().at(root).sequence, 1U);
}

TEST_F(ManifestRegistrationTest, SkippedManifestsLeaveTheirTextUnderTheirKey) {
  start_run();
  const auto publisher_kind = manifest(0x13, 1, v1::kPublisherManifestKind);
  const auto no_pages = manifest(0x14, 0);
  auto bad_signature = manifest(0x15, 1);
  // Flipping one bit spoils the signature but leaves the payload alone, so the root can still be
  // derived and serves as the key.
  bad_signature.signature[0] ^= 1;
  auto zero_chapter = manifest(0x16, 1);
  zero_chapter.payload.chapter_id = Bytes32{};
  // Signed again after the change, so that the zero chapter is what fails and not the signature.
  // No root exists for it, hence the hash as key.
  zero_chapter = SignedChapterManifest::sign(filled(0x42), v1::kChapterManifestKind, zero_chapter.payload).value();
  auto oversized_page = manifest(0x17, 1);
  // One byte over the limit. The root depends on the chapter and blob ids and not on sizes, so
  // this text is still stored under the root.
  oversized_page.payload.pages[0].ciphertext_size = data_plane::kMaxContentSize + 1;
  oversized_page = SignedChapterManifest::sign(filled(0x42), v1::kChapterManifestKind, oversized_page.payload).value();
  struct Case {
    const char* name;
    SignedChapterManifest manifest;
    Bytes32 key;
    std::string text;
  };
  const std::vector<Case> cases{
      {"publisher kind", publisher_kind, root_of(publisher_kind),
       "Data-plane manifest verification skipped: The data-plane manifest kind is invalid."},
      {"no pages", no_pages, hash_of(no_pages),
       "Data-plane manifest verification skipped: invalid protocol object: content identity requires non-empty "
       "page blobs"},
      {"bad signature", bad_signature, root_of(bad_signature),
       "Data-plane manifest verification skipped: signature verification failed"},
      {"zero chapter", zero_chapter, hash_of(zero_chapter),
       "Data-plane manifest verification skipped: invalid protocol object: chapter ID must not be zero"},
      {"page too large", oversized_page, root_of(oversized_page),
       "Data-plane manifest verification skipped: invalid protocol object: content size is outside the supported "
       "range"},
  };
  // The cases share one run and one error table; their keys differ, so no text hides another.
  for (const auto& c : cases) {
    register_manifest(c.manifest);
    const auto errors = registration_errors();
    ASSERT_TRUE(errors.contains(c.key)) << c.name;
    EXPECT_EQ(errors.at(c.key), c.text) << c.name;
  }
  EXPECT_TRUE(registered_content().empty());
}

TEST_F(ManifestRegistrationTest, RoomIsMadeByGivingUpTheOldestPrefetchedRegistration) {
  auto running = start_run();
  fill_roots({3, 9, 20});
  // The sequences go against both root order and registration order: either of those would give up
  // root 3, while the lowest sequence, 2, belongs to root 9.
  set_sequence(numbered(3), 7);
  set_sequence(numbered(9), 2);
  set_sequence(numbered(20), 5);
  const auto signed_manifest = manifest(0x18, 1);
  register_manifest(signed_manifest);
  const auto roots = registered_roots(*running);
  EXPECT_TRUE(roots.contains(root_of(signed_manifest)));
  EXPECT_FALSE(roots.contains(numbered(9)));
  EXPECT_TRUE(roots.contains(numbered(3)));
  EXPECT_TRUE(roots.contains(numbered(20)));
  // 32 places, less one given up, plus the new root.
  EXPECT_EQ(roots.size(), 32U);
  // The blobs of the root given up must lose their authorization too, or the server would go on
  // serving them.
  EXPECT_FALSE(authorized(*running).contains(numbered(9)));
}

TEST_F(ManifestRegistrationTest, ThirtyOneRootsTakeANewOneWithoutGivingUpAny) {
  auto running = start_run();
  // All 31 roots are prefetched and could be given up, so a room check that is off by one would
  // drop one of them and leave 31 at the end.
  for (std::uint16_t n = 0; n < 31; ++n) {
    const Bytes32 root = numbered(n);
    ASSERT_EQ(
        run(register_content_blobs(root, {add_blob(root, static_cast<std::uint8_t>(n))}, generation(), state_, true)),
        true);
  }
  const auto signed_manifest = manifest(0x19, 1);
  register_manifest(signed_manifest);
  EXPECT_EQ(registered_roots(*running).size(), 32U);
  EXPECT_EQ(registered_content().size(), 32U);
}

TEST_F(ManifestRegistrationTest, AFullServerWithoutPrefetchedContentRecordsTheLimit) {
  auto running = start_run();
  // With no numbers passed, none of the 32 roots is prefetched, so there is nothing to give up.
  fill_roots();
  const auto signed_manifest = manifest(0x1A, 1);
  register_manifest(signed_manifest);
  // The manifest itself verifies, so the text names registration and not verification, and sits
  // under the root.
  EXPECT_EQ(registration_errors().at(root_of(signed_manifest)),
            "Data-plane registration skipped: invalid protocol object: data-plane supports at most 32 content roots");
  EXPECT_EQ(registered_roots(*running).size(), 32U);
}

TEST_F(ManifestRegistrationTest, APrefetchedRecordWithoutItsRootEndsRoomMakingInsteadOfSpinning) {
  auto running = start_run();
  fill_roots();
  // A prefetched record whose root the run does not hold: unregistering it answers false.
  run([](DataPlaneState state) -> async::awaitable<void> {
    // Written straight into the records, so the run still holds its 32 roots and giving this one
    // up frees no place. Room making that ignored the false answer would pick the same record
    // again and again.
    auto content = co_await state.registered_content->lock();
    (*content)[filled(0xEE)] = ContentRegistration{{filled(0xEF)}, 0, true};
  }(state_));
  const auto signed_manifest = manifest(0x1B, 1);
  // Started with a future in place of run(), so that a loop without an end shows up as a timeout
  // after 20 seconds and does not block the test at this call.
  auto done = boost::asio::co_spawn(
      runtime_.executor(), run_manifest_registration(state_, signed_manifest, generation()), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(registration_errors().at(root_of(signed_manifest)),
            "Data-plane registration skipped: invalid protocol object: data-plane supports at most 32 content roots");
}

TEST_F(ManifestRegistrationTest, StoppedOrRestartedDataPlanesAreLeftAlone) {
  const auto signed_manifest = manifest(0x1C, 1);
  const auto skipped = manifest(0x1D, 1, v1::kPublisherManifestKind);
  register_manifest(signed_manifest);  // nothing runs
  // In a current run this manifest would leave a skip text; with nothing running, even that must
  // not be written.
  register_manifest(skipped);
  EXPECT_TRUE(registration_errors().empty());
  start_run();
  // Saved before stop_run adds one to the generation. The second run is live when the old number
  // is used, so only the comparison of generations can turn the work away.
  const std::uint64_t old = generation();
  stop_run();
  auto running = start_run();
  register_manifest(signed_manifest, old);
  register_manifest(skipped, old);
  EXPECT_TRUE(registered_roots(*running).empty());
  EXPECT_TRUE(registration_errors().empty());
  // Stale work is dropped before it reads a single stored blob.
  EXPECT_EQ(blobs_->reads.load(), 0);
}

TEST_F(ManifestRegistrationTest, ThePublishingPathsRegistrationRunsThroughTheInterface) {
  auto running = start_run();
  const auto signed_manifest = manifest(0x1E, 2);
  // The job holds its own copy of the manifest, so the local one can still supply the root after
  // the job has been moved away.
  DataPlaneRegistrationJob job{state_, generation(), signed_manifest};
  run(manifest_registration()->register_data_plane_manifests(std::move(job)));
  EXPECT_TRUE(registered_roots(*running).contains(root_of(signed_manifest)));
}

}  // namespace manifest_registration_test
}  // namespace ruded::app
