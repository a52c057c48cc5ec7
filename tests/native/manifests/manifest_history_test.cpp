/*
 * Checks how stored manifests become histories: one chain per comic, and a single chain for the
 * publisher. The fixture builds linked, signed chains, stores them under their hashes and loads
 * them with an authority made from the root key, delegations and revocations. Tests then disturb
 * one thing at a time, such as a link, a name, a signer, a time or a payload field, and compare
 * the resulting error. They also check the head that the next comic manifest must continue from,
 * which is derived from the same files.
 */
#include "native/manifests/manifest_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::manifests {
namespace {

namespace fs = std::filesystem;
using records::Capability;
using ruded::testing::filled;

// Passed to the comic loaders as the present time, so that validity windows do not depend on the
// machine's clock. Times here are in seconds.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86'400;

// Holds a publisher with its root key plus a second key that has no authority until a test fills
// delegations_. With both lists empty, only the root key can sign acceptable manifests.
class ManifestHistoryTest : public ruded::testing::SandboxedTest {
 protected:
  fs::path data_dir() const { return root() / "app-data"; }

  template <class P>
  void store(std::string_view directory, const v1::SignedObject<P>& object) const {
    fs::create_directories(data_dir() / directory);
    // The name is taken from the object as given, so even one with a broken signature lies under
    // its right hash and reaches the later checks.
    ruded::testing::write_file(data_dir() / directory / manifest_file_name(ruded::testing::hash_of(object)),
                               as_text(ruded::testing::canonical_bytes(object)));
  }

  // Built anew on each call, so a change a test makes to delegations_ or revocations_ takes effect
  // at the next load.
  PublisherAuthority authority() const {
    return {publisher_.root_public_key(), publisher_.publisher_id(), delegations_, revocations_};
  }

  // A linked chain of `count` comic manifests of one comic, signed by `key`.
  std::vector<SignedComicManifest> comic_chain(const Bytes32& comic_id, std::size_t count,
                                               const ruded::testing::TestKey& key, std::uint64_t issued_at = kNow) {
    std::vector<SignedComicManifest> chain;
    // Empty for the first manifest, because version 1 must name no predecessor.
    std::optional<Bytes32> previous;
    for (std::uint64_t s = 1; s <= count; ++s) {
      chain.push_back(ruded::testing::sign_with(key, v1::kComicManifestKind,
                                                publisher_.comic_payload(comic_id, s, previous, issued_at)));
      // The link is the hash of the whole signed object, not of the payload alone. For a count of
      // 3 the sequences are 1, 2 and 3, naming nothing, the hash of 1 and the hash of 2.
      previous = ruded::testing::hash_of(chain.back());
    }
    return chain;
  }
  // Links like comic_chain, but signs with the root key throughout, the only key accepted for
  // publisher manifests.
  std::vector<SignedPublisherManifest> publisher_chain(std::size_t count) {
    std::vector<SignedPublisherManifest> chain;
    std::optional<Bytes32> previous;
    for (std::uint64_t s = 1; s <= count; ++s) {
      chain.push_back(ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                                publisher_.publisher_payload(s, previous)));
      previous = ruded::testing::hash_of(chain.back());
    }
    return chain;
  }

  // Folds success into "ok", so a test can compare either outcome as one string.
  std::string comic_history_error() const {
    auto history = load_comic_manifest_history(data_dir(), authority(), kNow);
    return history ? "ok" : history.error();
  }
  // Unlike the comic loader, this one takes no time, as no delegation window matters for publisher
  // manifests.
  std::string publisher_history_error() const {
    auto history = load_publisher_manifest_history(data_dir(), authority());
    return history ? "ok" : history.error();
  }

  ruded::testing::TestPublisher publisher_;
  // A stranger to the publisher unless a test delegates to it.
  ruded::testing::TestKey delegate_ = ruded::testing::test_key(0x22);
  std::vector<identity::SignedDelegation> delegations_;
  std::vector<identity::SignedRevocation> revocations_;
};

TEST_F(ManifestHistoryTest, EmptyHistoriesStartAtSequenceOne) {
  EXPECT_TRUE(load_comic_manifest_history(data_dir(), authority(), kNow).value().empty());
  EXPECT_TRUE(load_publisher_manifest_history(data_dir(), authority()).value().empty());
  // A comic without manifests is no error: its head is the default one, with sequence 1 and no
  // previous hash.
  EXPECT_EQ(next_manifest_sequence(data_dir(), authority(), filled(2), kNow).value(), ComicManifestHead{});
  // Read against the system clock.
  EXPECT_EQ(next_manifest_sequence(data_dir(), authority(), filled(2)).value(), ComicManifestHead{});
  // The load below uses the system clock, so the chain is issued at 1'700'000'000, in November
  // 2023, which a correctly set clock has passed.
  for (const auto& object : comic_chain(filled(2), 2, publisher_.root(), 1'700'000'000)) store(kComicManifestDir, object);
  EXPECT_EQ(load_comic_manifest_history(data_dir(), authority()).value().at(filled(2)).size(), 2u);
}

// Neither the order of writing nor the order of names may show in the result; the sequence numbers
// alone decide.
TEST_F(ManifestHistoryTest, ChainsOrderBySequenceWhateverTheFileOrder) {
  auto chain_a = comic_chain(filled(0xa), 6, publisher_.root());
  const auto chain_b = comic_chain(filled(0xb), 1, publisher_.root());
  // Written in a shuffled order; the names (hashes) order them differently again.
  std::vector<SignedComicManifest> shuffled = chain_a;
  // The fixed seed makes the shuffle the same on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto& object : shuffled) store(kComicManifestDir, object);
  store(kComicManifestDir, chain_b[0]);
  auto history = load_comic_manifest_history(data_dir(), authority(), kNow);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->at(filled(0xa)), chain_a);
  EXPECT_EQ(history->at(filled(0xb)), chain_b);
  // The histories are keyed by comic id in ascending order, so 0xa comes before 0xb although its
  // files were stored first only by chance of this test.
  EXPECT_EQ(history->begin()->first, filled(0xa));

  const auto head = next_manifest_sequence(data_dir(), authority(), filled(0xa), kNow);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->sequence, 7u);
  EXPECT_EQ(head->previous, ruded::testing::hash_of(chain_a.back()));
  // The head also carries over the chapter list of the latest manifest, here that of version 6, as
  // the starting point for version 7.
  EXPECT_EQ(head->chapter_manifests, chain_a.back().payload.chapter_manifests);
  // One stored manifest leads to 2; a comic with none starts at 1 even when other comics have
  // histories.
  EXPECT_EQ(next_manifest_sequence(data_dir(), authority(), filled(0xb), kNow)->sequence, 2u);
  EXPECT_EQ(next_manifest_sequence(data_dir(), authority(), filled(0xc), kNow)->sequence, 1u);

  const auto publishers = publisher_chain(4);
  std::vector<SignedPublisherManifest> reversed(publishers.rbegin(), publishers.rend());
  for (const auto& object : reversed) store(kPublisherManifestDir, object);
  EXPECT_EQ(load_publisher_manifest_history(data_dir(), authority()).value(), publishers);
}

// Every object here is properly signed for the right publisher, so the links between versions are
// the only thing that can fail.
TEST_F(ManifestHistoryTest, RefusesChainsThatAreNotLinear) {
  const auto chain = comic_chain(filled(0xa), 2, publisher_.root());
  // Issued one second earlier than chain[0]. With the same time the two would be identical, share
  // one hash and end up as a single file instead of two rival versions.
  const auto other_first = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind, publisher_.comic_payload(filled(0xa), 1, std::nullopt, kNow - 1));
  // The same shift of one second gives a second, different version 2 on top of the same version 1.
  const auto fork = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind,
      publisher_.comic_payload(filled(0xa), 2, ruded::testing::hash_of(chain[0]), kNow - 1));
  // A correct successor of chain[1]; it becomes a gap only because the case leaves chain[1] out.
  const auto third = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind,
      publisher_.comic_payload(filled(0xa), 3, ruded::testing::hash_of(chain[1]), kNow));
  const auto first_with_previous = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind, publisher_.comic_payload(filled(0xa), 1, filled(1), kNow));
  // Its sequence is right and the hash it names belongs to a real manifest, but not to the version
  // 1 stored beside it.
  const auto second_of_other = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind,
      publisher_.comic_payload(filled(0xa), 2, ruded::testing::hash_of(other_first), kNow));
  const auto second_without_previous = ruded::testing::sign_with(
      publisher_.root(), v1::kComicManifestKind, publisher_.comic_payload(filled(0xa), 2, std::nullopt, kNow));
  struct Case {
    std::string what;
    std::vector<SignedComicManifest> files;
  };
  const Case cases[] = {
      {"fork: two versions 2", {chain[0], chain[1], fork}},
      {"two versions 1", {chain[0], other_first}},
      {"gap: versions 1 and 3", {chain[0], third}},
      {"version 1 names a previous", {first_with_previous}},
      {"version 2 names another version 1", {chain[0], second_of_other}},
      {"version 2 names nothing", {chain[0], second_without_previous}},
      {"version 2 alone", {chain[1]}},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    for (const auto& object : c.files) store(kComicManifestDir, object);
    EXPECT_EQ(comic_history_error(), kComicHistoryInvalid) << c.what;
    // A broken chain yields no next sequence at all, so nothing can be appended to it on the
    // strength of a guess.
    auto head = next_manifest_sequence(data_dir(), authority(), filled(0xa), kNow);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), kComicHistoryInvalid);
  }
  // A fork in one comic fails every comic's history.
  fs::remove_all(data_dir());
  // Comic 0xb has an intact chain of three, while 0xa has versions 1 and 3 without 2; the load as
  // a whole still fails.
  for (const auto& object : comic_chain(filled(0xb), 3, publisher_.root())) store(kComicManifestDir, object);
  store(kComicManifestDir, chain[0]);
  store(kComicManifestDir, third);
  EXPECT_EQ(comic_history_error(), kComicHistoryInvalid);

  const auto publishers = publisher_chain(3);
  // Indexes into the chain, counted from 0: the first pair stores versions 1 and 3, the second
  // versions 2 and 3 without a beginning.
  for (const std::vector<std::size_t>& files : {std::vector<std::size_t>{0, 2}, std::vector<std::size_t>{1, 2}}) {
    fs::remove_all(data_dir());
    for (const std::size_t i : files) store(kPublisherManifestDir, publishers[i]);
    EXPECT_EQ(publisher_history_error(), kPublisherHistoryInvalid);
  }
}

// The file is written by hand because store would give it the right name. The error comes through
// with the reader's own text instead of the general history error.
TEST_F(ManifestHistoryTest, RefusesAFileWhoseNameIsNotItsHash) {
  const auto chain = comic_chain(filled(0xa), 1, publisher_.root());
  fs::create_directories(data_dir() / kComicManifestDir);
  const std::string name = manifest_file_name(filled(0x77));
  ruded::testing::write_file(data_dir() / kComicManifestDir / name, as_text(ruded::testing::canonical_bytes(chain[0])));
  EXPECT_EQ(comic_history_error(), "Invalid object hash in comic-manifests/" + name + ".");
}

TEST_F(ManifestHistoryTest, PublisherManifestsMustComeFromTheRootKey) {
  // The window runs from a day before kNow to a day after, so neither expiry nor a missing
  // delegation explains the refusal: holding these four capabilities does not replace the root
  // key.
  delegations_ = {publisher_.delegation(delegate_.public_key,
                                        {Capability::SignCatalog, Capability::SignChapter, Capability::SignOffer,
                                         Capability::IssueAccess},
                                        kNow - kDay, kNow + kDay)};
  const auto by_delegate = ruded::testing::sign_with(delegate_, v1::kPublisherManifestKind,
                                                     publisher_.publisher_payload(1, std::nullopt));
  store(kPublisherManifestDir, by_delegate);
  EXPECT_EQ(publisher_history_error(), kPublisherHistoryInvalid);

  struct Case {
    std::string what;
    SignedPublisherManifest object;
    std::string expected;
  };
  // A valid first manifest. The copies below each change one field and are signed by the true root
  // key, so the signature holds and only that field is wrong.
  auto payload = publisher_.publisher_payload(1, std::nullopt);
  auto foreign_root = payload;
  foreign_root.root_public_key = delegate_.public_key;
  auto foreign_id = payload;
  foreign_id.publisher_id = filled(1);
  auto version_two = payload;
  version_two.version = 2;
  auto broken = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind, payload);
  broken.signature[5] ^= 1;
  // Kind and identity mismatches give the general history error, while an unsupported version and
  // a failed signature keep their own messages.
  const Case cases[] = {
      {"wrong kind", ruded::testing::sign_with(publisher_.root(), v1::kComicManifestKind, payload),
       std::string(kPublisherHistoryInvalid)},
      {"another root key in the payload",
       ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind, foreign_root),
       std::string(kPublisherHistoryInvalid)},
      {"another publisher", ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind, foreign_id),
       std::string(kPublisherHistoryInvalid)},
      {"payload version 2", ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind, version_two),
       "invalid protocol object: unsupported version 2"},
      {"broken signature", broken, "signature verification failed"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    store(kPublisherManifestDir, c.object);
    EXPECT_EQ(publisher_history_error(), c.expected) << c.what;
  }
}

TEST_F(ManifestHistoryTest, ComicManifestsCountWhenTheirSignerWasAuthorizedAtTheirTime) {
  // The delegation held from ten days to five days ago.
  delegations_ = {publisher_.delegation(delegate_.public_key, {Capability::SignCatalog}, kNow - 10 * kDay,
                                        kNow - 5 * kDay)};
  // Signed seven days ago, inside the window of ten to five days ago. The delegation has expired
  // by kNow, but the manifest's issue time is what counts.
  const auto signed_while_valid = comic_chain(filled(0xa), 2, delegate_, kNow - 7 * kDay);
  for (const auto& object : signed_while_valid) store(kComicManifestDir, object);
  EXPECT_EQ(comic_history_error(), "ok");

  fs::remove_all(data_dir());
  // Issued four days ago, one day after the delegation ended.
  store(kComicManifestDir, comic_chain(filled(0xa), 1, delegate_, kNow - 4 * kDay)[0]);
  EXPECT_EQ(comic_history_error(), "signature verification failed");

  // Revoking the delegation withdraws what it authorized, whenever it was signed.
  fs::remove_all(data_dir());
  for (const auto& object : signed_while_valid) store(kComicManifestDir, object);
  // A revocation names the delegation by its hash. This one is dated one day ago, six days after
  // the manifests were signed, and still takes their authority away.
  revocations_ = {publisher_.revocation(ruded::testing::hash_of(delegations_[0]), kNow - kDay)};
  EXPECT_EQ(comic_history_error(), "signature verification failed");
}

TEST_F(ManifestHistoryTest, ComicManifestsMustBelongToThePublisher) {
  auto foreign = publisher_.comic_payload(filled(0xa), 1, std::nullopt, kNow);
  foreign.publisher_id = filled(1);
  auto version_two = publisher_.comic_payload(filled(0xa), 1, std::nullopt, kNow);
  version_two.version = 2;
  struct Case {
    std::string what;
    SignedComicManifest object;
    std::string expected;
  };
  // A wrong kind is reported like a foreign publisher, even though that payload is otherwise
  // right. The stranger's signature fails because delegations_ is empty here.
  const Case cases[] = {
      {"another publisher", ruded::testing::sign_with(publisher_.root(), v1::kComicManifestKind, foreign),
       std::string(kComicHistoryForeign)},
      {"wrong kind",
       ruded::testing::sign_with(publisher_.root(), v1::kChapterManifestKind,
                                 publisher_.comic_payload(filled(0xa), 1, std::nullopt, kNow)),
       std::string(kComicHistoryForeign)},
      {"payload version 2", ruded::testing::sign_with(publisher_.root(), v1::kComicManifestKind, version_two),
       "invalid protocol object: unsupported version 2"},
      {"signed by a stranger",
       ruded::testing::sign_with(delegate_, v1::kComicManifestKind,
                                 publisher_.comic_payload(filled(0xa), 1, std::nullopt, kNow)),
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    // An intact chain of another comic lies beside the bad file each time, showing that one bad
    // file fails the load for all comics.
    for (const auto& object : comic_chain(filled(0xb), 2, publisher_.root())) store(kComicManifestDir, object);
    store(kComicManifestDir, c.object);
    EXPECT_EQ(comic_history_error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ruded::manifests
