// The files the data plane reads at start: the providers file's load, the pending prefetch
// evidence (file and rules), the stored and remote chapter manifests, and the pending remote
// purchases.
#include "app/data_plane/data_plane_restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/data_plane/state_files.hpp"
#include "native/async/runtime.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "support/async_run.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace data_plane_files_test {

namespace fs = std::filesystem;
using ruded::testing::read_file;
using ruded::testing::write_file;

// All bytes are lead except the last two, which hold n big-endian, so even numbered(0) is not the
// zero id and never sets off the checks for zero roots and endpoints. Different leads keep holders
// apart from roots.
Bytes32 numbered(std::uint16_t n, std::uint8_t lead = 0x20) {
  Bytes32 id{};
  id.fill(lead);
  id[30] = static_cast<std::uint8_t>(n >> 8);
  id[31] = static_cast<std::uint8_t>(n);
  return id;
}

// The bytes a loader should accept as a valid file. The result owns them, so it can outlive the
// temporary encoding.
template <class T>
std::string canonical_text(const T& value) {
  return std::string(as_text(records::to_canonical_cbor(value).value()));
}

// The time is passed in, so the edges are exact. With now at 1,000,000 the window runs from
// 913,600 to 1,000,300, both ends kept: 1,000,301 and 913,599 are dropped. Times outside it are
// dropped without an error, while broken limits and zero ids refuse the whole evidence.
TEST(PendingPrefetchEvidenceTest, ValidationKeepsTheWindowAndCountsBeforeDropping) {
  constexpr std::uint64_t now = 1'000'000;
  records::PendingPrefetchEvidence evidence;
  auto& window = evidence.observations[numbered(1)];
  window[numbered(1, 0x40)] = now + 300;
  window[numbered(2, 0x40)] = now + 301;
  window[numbered(3, 0x40)] = now - 86'400;
  window[numbered(4, 0x40)] = now - 86'401;
  evidence.observations[numbered(2)][numbered(5, 0x40)] = now - 90'000;
  auto kept = validate_pending_prefetch_evidence(evidence, now);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1U);  // the root whose observations all went is gone
  const std::map<Bytes32, std::uint64_t> expected{{numbered(1, 0x40), now + 300}, {numbered(3, 0x40), now - 86'400}};
  EXPECT_EQ(kept->at(numbered(1)), expected);

  struct Case {
    const char* name;
    std::function<void(records::PendingPrefetchEvidence&)> make;
    std::optional<std::string> refusal;
  };
  // Adds per_root holders under each of the first roots, all with one time: 64 by 64 gives 4,096
  // observations.
  const auto fill = [](records::PendingPrefetchEvidence& e, std::uint16_t roots, std::uint16_t per_root,
                       std::uint64_t at) {
    for (std::uint16_t r = 0; r < roots; ++r) {
      for (std::uint16_t h = 0; h < per_root; ++h) e.observations[numbered(r)][numbered(h, 0x41)] = at;
    }
  };
  // The two limits count at different moments. The 64 for a root is checked before stale entries
  // go, so 65 stale ones are refused though none would be kept. The 4,096 in all is checked on
  // what remains, so 4,096 fresh and one stale pass, and 4,097 fresh do not.
  const std::vector<Case> cases = {
      {"64 under a root", [&](auto& e) { fill(e, 1, 64, now); }, std::nullopt},
      {"65 under a root, all stale", [&](auto& e) { fill(e, 1, 65, 1); },
       "prefetch evidence has too many observations for a content root"},
      {"zero root", [](auto& e) { e.observations[Bytes32{}][numbered(1)] = now; },
       "prefetch evidence content root must not be zero"},
      {"zero endpoint", [](auto& e) { e.observations[numbered(1)][Bytes32{}] = now; },
       "invalid protocol object: endpoint ID must not be zero"},
      {"4,097 with one stale", [&](auto& e) {
         fill(e, 64, 64, now);
         e.observations[numbered(64)][numbered(0, 0x41)] = 1;
       }, std::nullopt},
      {"4,097 fresh", [&](auto& e) {
         // The extra observation goes under a 65th root, so no root passes its own limit of 64 and
         // only the total can refuse.
         fill(e, 64, 64, now);
         e.observations[numbered(64)][numbered(0, 0x41)] = now;
       }, "prefetch evidence has too many observations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::PendingPrefetchEvidence e;
    c.make(e);
    auto validated = validate_pending_prefetch_evidence(e, now);
    if (c.refusal) {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error(), *c.refusal);
    } else {
      EXPECT_TRUE(validated) << validated.error();
    }
  }
}

// Gives each test a fresh directory and a runtime for the loaders that are coroutines; the others
// are called directly. data() is not created here, so a test makes it before writing.
class DataPlaneFilesTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }
  [[nodiscard]] fs::path data() const { return dir_.path() / "data"; }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  ruded::testing::TempDir dir_;
  AuthorNetworkState author_network_;
};

TEST_F(DataPlaneFilesTest, ProviderRecordsLoadKeepsAUsableFileAndDeletesAnyOther) {
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  records::ProviderRecordStore valid;
  valid.records[numbered(1)][numbered(2)] = data_plane::new_provider_record(numbered(1), numbered(2), 1, now, 3600).value();
  records::ProviderRecordStore expiring = valid;
  // Issued 7,200 seconds ago for 3,600 seconds, so it ran out an hour ago. The load must drop it
  // and return just what valid holds.
  expiring.records[numbered(3)][numbered(4)] =
      data_plane::new_provider_record(numbered(3), numbered(4), 1, now - 7200, 3600).value();
  records::ProviderRecordStore mismatched;
  // The record itself names holder 2 but is filed under holder 9. It decodes well, so only a
  // comparison of keys and records can refuse it.
  mismatched.records[numbered(1)][numbered(9)] = valid.records[numbered(1)][numbered(2)];

  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool kept;
    records::ProviderRecordStore loaded;
  };
  // An expired record is normal ageing: it is dropped from the result and the file stays. Too
  // large, undecodable or inconsistent content makes the whole file unusable: it is deleted and
  // the store is empty.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, {}},
      {"valid", canonical_text(valid), true, valid},
      {"an expired record pruned", canonical_text(expiring), true, valid},
      {"one byte more than 4 MiB", std::string(4'194'305, 'x'), false, {}},
      {"a trailing byte", canonical_text(valid) + "x", false, {}},
      {"a key that is not its record's", canonical_text(mismatched), false, {}},
  };
  const fs::path path = data() / kProviderRecordsFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data());
    fs::remove(path);
    if (c.file) write_file(path, *c.file);
    auto loaded = run(load_provider_records(data()));
    // The load succeeds in each of these cases, since an unusable file must not keep the data
    // plane from starting.
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.loaded);
    EXPECT_EQ(fs::exists(path), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(path), *c.file);  // the load never rewrites
    }
  }
  // A file that cannot be read (a directory in its place) fails the load and stays.
  fs::create_directories(path);
  auto unreadable = run(load_provider_records(data()));
  EXPECT_FALSE(unreadable);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(DataPlaneFilesTest, EvidenceFileIsReadValidatedOrDiscarded) {
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  records::PendingPrefetchEvidence evidence;
  evidence.observations[numbered(1)][numbered(2)] = now;
  const fs::path path = data() / kPrefetchEvidenceFile;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::size_t roots;
    bool kept;
  };
  // A missing file and a discarded one both read as no evidence, with no error, so the caller sees
  // no difference.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, false},
      {"valid", canonical_text(evidence), 1, true},
      {"one byte more than 4 MiB", std::string(4'194'305, 'x'), 0, false},
      {"corrupt", "corrupt", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data());
    fs::remove(path);
    if (c.file) write_file(path, *c.file);
    auto read = read_prefetch_evidence_file(data(), now);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), c.roots);
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  // Unusable and impossible to delete: both texts.
  fs::create_directories(path);
  auto stuck = read_prefetch_evidence_file(data(), now);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().find("; unable to discard invalid pending prefetch evidence: "), std::string::npos)
      << stuck.error();
}

TEST_F(DataPlaneFilesTest, ManifestDirectoriesAndPendingPurchases) {
  // Real published manifests, so the file names below match the hashes of their contents and the
  // files pass the loader's checks.
  auto published = run(ruded::testing::build_published_state(
      author_network_, data(), "publisher secret", {{.id = 7, .chapter_titles = {"One", "Two"}}}, false, 1'700'000'000));
  ASSERT_TRUE(published) << published.error();
  const fs::path stored = data() / manifests::kChapterManifestDir;
  const fs::path remote = data() / manifests::kRemoteChapterManifestDir;
  const std::string first = manifests::manifest_file_name(published->chapters[0].manifest_hash);
  const std::string second = manifests::manifest_file_name(published->chapters[1].manifest_hash);

  // Nothing yet beyond "manifests": no skip for the missing remote directory.
  auto both = load_data_plane_manifests(data());
  EXPECT_EQ(both.manifests.size(), 2U);
  EXPECT_TRUE(both.skipped.empty());

  // The same manifest in both directories counts once; stray files are skipped or ignored.
  fs::create_directories(remote);
  fs::copy_file(stored / first, remote / first);
  write_file(stored / "notes.txt", "not a manifest");
  // "abc" is not a hash, so this skip has no manifest hash. The two damaged or oversized files
  // below have well-formed names, so their skips carry one.
  write_file(stored / "abc.cbor", "damaged");
  const std::string damaged_hash = encoding::hex_encode(numbered(5));
  write_file(remote / (damaged_hash + ".cbor"), "damaged");
  // Peers' bytes over a catalogue's size are not read.
  const std::string oversized_hash = encoding::hex_encode(numbered(6));
  // One byte over 4 MiB, which is 4,194,304.
  write_file(remote / (oversized_hash + ".cbor"), std::string(4'194'305, 'x'));
  auto loaded = load_data_plane_manifests(data());
  EXPECT_EQ(loaded.manifests.size(), 2U);
  // One skip each for abc.cbor, the damaged file and the oversized one. notes.txt adds none,
  // because only .cbor files are considered.
  ASSERT_EQ(loaded.skipped.size(), 3U);
  // Keyed by message, so the checks do not depend on the order in which the directories are
  // listed.
  std::map<std::string, std::optional<Bytes32>> skips;
  for (const auto& skip : loaded.skipped) skips[skip.message] = skip.manifest_hash;
  EXPECT_EQ(skips.at("manifests/abc.cbor: Invalid manifest hash."), std::nullopt);
  // Matched by its start only, as the rest of the message is the decoder's own text.
  const auto damaged = std::find_if(skips.begin(), skips.end(), [&](const auto& entry) {
    return entry.first.starts_with("remote-manifests/" + damaged_hash + ".cbor: ");
  });
  ASSERT_NE(damaged, skips.end());
  EXPECT_EQ(damaged->second, numbered(5));
  EXPECT_EQ(skips.at("remote-manifests/" + oversized_hash + ".cbor: " + std::string(manifests::kChapterManifestTooLarge)),
            numbered(6));

  // Pending purchases: named by their hash, sorted by name; a wrong name stops the reading.
  const fs::path pending = data() / kPendingRemotePurchasesDir;
  // The directory does not exist yet, which means no purchases and is not an error.
  EXPECT_TRUE(read_pending_remote_purchases(data()).value().empty());
  fs::create_directories(pending);
  fs::copy_file(stored / second, pending / second);
  fs::copy_file(stored / first, pending / first);
  write_file(pending / "ignored.txt", "x");
  auto purchases = read_pending_remote_purchases(data());
  ASSERT_TRUE(purchases) << purchases.error();
  EXPECT_EQ(purchases->size(), 2U);
  const std::string misnamed = encoding::hex_encode(numbered(8)) + ".cbor";
  // A sound manifest under another object's hash. Where the manifest loader skips a bad file and
  // goes on, this reader refuses the whole directory, although the other two files are good.
  fs::copy_file(stored / first, pending / misnamed);
  auto refused = read_pending_remote_purchases(data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid object hash in pending-remote-purchases/" + misnamed + ".");
}

}  // namespace data_plane_files_test
}  // namespace ruded::app
