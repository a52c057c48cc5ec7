// The records against independent implementations: python3-cbor2 builds records from their
// field tables and encodes them canonically, and our decoders and writers must give the
// same bytes; records we build must be canonical to cbor2 and carry the right keys; JSON
// texts from Python's json must come back from our readers and writers byte for byte.
// records_peer.py holds the Python side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <sys/wait.h>

#include "native/author/author_draft.hpp"
#include "native/records/access.hpp"
#include "native/records/backup_manifest.hpp"
#include "native/records/data_plane.hpp"
#include "native/records/gift.hpp"
#include "native/records/payment.hpp"
#include "native/records/reader_library.hpp"
#include "native/records/vault_payload.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::records {
namespace records_python_itest {

namespace fs = std::filesystem;

// The script is found from the test directory, so the tests do not depend on the working
// directory.
const std::string kPeer = ruded::testing::test_dir() + "/native/records/records_peer.py";

// Runs the Python side and waits for it, so its files are complete on return. The arguments go
// through a shell, which is why callers put paths in single quotes. Gives the exit code, or -1
// when the process did not end by exiting, so that a signal is never taken for 0.
int run_peer(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 '" + kPeer + "' " + arguments;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stream iterators copy every byte, including line ends and zeros. A file that cannot be
// opened gives no bytes, and the reader then reports the failure.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is closed when the function returns, so the bytes are on disk before the Python side
// is started.
void write_file(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes read back: canonically for the records read that way, else decoded and
// written again (vault records); either way the result must be exactly the input.
template <class T>
std::string canonical_read(ByteView bytes) {
  // An empty text means accepted; otherwise the test output shows the reader's reason.
  auto r = from_canonical_cbor<T>(bytes);
  return r ? "" : r.error().display();
}
// Decoding alone proves little, since it accepts other forms: a version written as 1801 reads as 1
// but is written back as 01. The comparison with the input catches that.
template <class T>
std::string rewrite(ByteView bytes) {
  auto r = decode_cbor<T>(bytes);
  if (!r) return r.error().text();
  auto again = to_canonical_cbor(*r);
  if (!again) return again.error().display();
  return Bytes(bytes.begin(), bytes.end()) == *again ? "" : "re-encodes differently";
}
// The same check as rewrite, with the codec called by name. Bytes left behind the item are caught
// as well, because the rewritten bytes are then shorter than the input.
std::string rewrite_wallet_secret(ByteView bytes) {
  RecordDecoder d(bytes);
  auto r = PaymentWalletSecretCodec::decode_value(d);
  if (!r) return r.error().text();
  return Bytes(bytes.begin(), bytes.end()) == canonical_cbor(PaymentWalletSecretCodec::to_value(*r))
             ? ""
             : "re-encodes differently";
}

// Maps a kind to the check for its files. The key must equal the part of the file name before the
// last hyphen, and a new kind on the Python side needs an entry here. The map is built once, on
// the first call.
const std::map<std::string, std::function<std::string(ByteView)>>& cbor_readers() {
  static const std::map<std::string, std::function<std::string(ByteView)>> readers = {
      {"access_request", canonical_read<AccessRequest>},
      {"access_grant", canonical_read<AccessGrant>},
      {"gift_intents", rewrite<GiftIntents>},
      {"gift_ledgers", rewrite<GiftLedgers>},
      {"gift_operations", rewrite<GiftOperations>},
      {"automatic_spend_state", rewrite<AutomaticSpendState>},
      {"evm_claim_binding", rewrite<EvmClaimBinding>},
      {"data_request", canonical_read<Request>},
      {"provider_store", canonical_read<ProviderRecordStore>},
      {"prefetch_evidence", canonical_read<PendingPrefetchEvidence>},
      {"cache_entry", canonical_read<CacheEntry>},
      {"backup_stream", canonical_read<PublisherNamespaceBackupStream>},
      {"reader_preferences", rewrite<ReaderPreferences>},
      {"wallet_secret", rewrite_wallet_secret},
      {"product_access_request", canonical_read<ProductAccessRequest>},
      {"product_access_response", canonical_read<ProductAccessResponse>},
      {"cache_index", canonical_read<CacheIndex>},
      {"vault_payload", rewrite<PublisherVaultPayload>},
      {"reader_library", rewrite<ReaderLibrary>},
  };
  return readers;
}

class RecordsPythonTest : public ruded::testing::SandboxedTest {};

TEST_F(RecordsPythonTest, Cbor2RecordsReadBackToTheirOwnBytes) {
  const fs::path dir = root() / "from-cbor2";
  ASSERT_EQ(run_peer("cbor-generate '" + dir.string() + "' 11 25"), 0);
  std::map<std::string, int> seen;
  for (const auto& file : fs::directory_iterator(dir)) {
    const std::string name = file.path().stem().string();
    // Cuts at the last hyphen: "gift_intents-3" gives "gift_intents".
    const std::string kind = name.substr(0, name.rfind('-'));
    const auto reader = cbor_readers().find(kind);
    ASSERT_NE(reader, cbor_readers().end()) << kind;
    EXPECT_EQ(reader->second(read_file(file.path())), "") << name;
    ++seen[kind];
  }
  // The lookup above refuses a kind without a reader; this refuses a reader without a file, so no
  // record drops out of the test unseen.
  EXPECT_EQ(seen.size(), cbor_readers().size());
}

// Records of our own, random, for cbor2 to judge.
class RecordGenerator {
 public:
  explicit RecordGenerator(std::uint64_t seed) : rng_(seed) {}

  // One draw in three is random, the others come from the edges where a CBOR head changes its
  // width: 23 and 24, 255 and 256, 65535 and 65536, and the largest 32-bit and 64-bit values.
  // Callers that cast to a smaller type keep the low bits, so 65536 becomes 0 as a u16.
  std::uint64_t u64() {
    static constexpr std::uint64_t kEdges[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295u, ~0ull};
    return pick(3) == 0 ? rng_() : kEdges[pick(9)];
  }
  // Half of the amounts use the upper 64 bits too, the others fit in the lower 64.
  UInt128 amount() { return pick(2) ? (static_cast<UInt128>(rng_()) << 64) | rng_() : rng_(); }
  Bytes32 id() {
    Bytes32 out;
    // Mode 0 keeps every byte below 24, one byte each as a CBOR integer; mode 1 gives 24 to 255,
    // two bytes each; mode 2 mixes them. As an array of integers, an identifier so has 32, 64 or
    // some number of content bytes in between.
    const int mode = pick(3);
    for (auto& b : out) b = static_cast<std::uint8_t>(mode == 0 ? rng_() % 24 : mode == 1 ? 24 + rng_() % 232 : rng_());
    return out;
  }
  std::string text() {
    // Characters that need care in text: quotes, backslash, control characters and UTF-8 sequences
    // of two, three and four bytes. Zero to seven pieces are joined, so the text can be empty.
    static const std::string_view kPieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "é", "😀", "\u2028"};
    std::string s;
    for (int n = pick(8); n > 0; --n) s += kPieces[pick(10)];
    return s;
  }
  Bytes bytes(std::size_t max) {
    // The length runs from 0 to max, both included, hence the + 1.
    Bytes out(static_cast<std::size_t>(pick(static_cast<int>(max) + 1)));
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  // Gives 0 to n - 1; n must be above 0.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  AccessRequest access_request() {
    return {static_cast<std::uint16_t>(u64()), id(), id(), id(), text(), id(), id(), u64()};
  }
  AccessGrant access_grant() {
    return {static_cast<std::uint16_t>(u64()), id(), id(), id(), id(), id(), bytes(40), bytes(60), u64()};
  }
  GiftReservation reservation() {
    // pick(4) gives 0 to 3, and each must be a value of the enumeration. The same holds for the
    // other casts from pick in this class.
    return {id(), id(), static_cast<GiftReservationStatus>(pick(4)), pick(2) ? std::optional(id()) : std::nullopt};
  }
  GiftIntents gift_intents() {
    GiftIntents out;
    // Zero to two entries, so empty maps come up as well as maps whose keys have to be sorted.
    for (int n = pick(3); n > 0; --n) {
      GiftIntent i{id(), id(), id(), id(), static_cast<std::uint8_t>(u64()), static_cast<std::uint8_t>(u64()),
                   static_cast<std::uint8_t>(u64()), {}};
      for (int r = pick(3); r > 0; --r) i.reservations.push_back(reservation());
      out[id()] = i;
    }
    return out;
  }
  GiftOperations gift_operations() {
    GiftOperations out;
    for (int n = pick(3); n > 0; --n) {
      // In an assignment the right side is evaluated first, so the record's values are drawn
      // before its key.
      out[id()] = {id(), id(), id(), id(), static_cast<std::uint8_t>(u64()),
                   static_cast<GiftOperationStatus>(pick(3)),
                   pick(2) ? std::optional(static_cast<EventErrorCode>(pick(8))) : std::nullopt};
    }
    return out;
  }
  AutomaticSpendState spend_state() {
    // The two lists start empty and are filled below; the four amounts follow them in field order.
    AutomaticSpendPolicy p{{}, {}, amount(), amount(), amount(), amount()};
    for (int n = pick(3); n > 0; --n) p.allowed_networks.push_back(u64());
    for (int n = pick(3); n > 0; --n) p.allowed_assets.push_back(text());
    return {p, u64(), amount()};
  }
  EvmClaimBinding binding() {
    return {static_cast<CommitmentScheme>(pick(2)), u64(), text(), id(), id(), id(), id(), id(), id(), id(), id()};
  }
  Request data_request() {
    // Either alternative of the request, so both variant forms are written.
    if (pick(2)) return ProbeKey{id(), id()};
    return FetchChunk{id(), id(), u64(), {static_cast<std::uint32_t>(u64()), {u64(), u64()}}};
  }
  ProviderRecordStore provider_store() {
    ProviderRecordStore s;
    for (int n = pick(3); n > 0; --n) {
      const Bytes32 root = id(), endpoint = id();
      // The record repeats the two keys it is stored under. The holder below gets an identifier of
      // its own under the same root.
      s.records[root][endpoint] = {root, endpoint, u64(), u64(), u64()};
      s.verified_holders[root][id()] = u64();
    }
    return s;
  }
  CacheEntry cache_entry() {
    CacheEntry e{id(), {}, id(), u64(), u64(), u64(), u64(), {pick(2) == 1, pick(2) == 1, pick(2) == 1}};
    for (int n = pick(4); n > 0; --n) e.additional_content_roots.insert(id());
    return e;
  }
  PublisherNamespaceBackupStream backup_stream() {
    PublisherNamespaceBackupStream m{static_cast<std::uint16_t>(u64()), bytes(50), {}, {}};
    // The drawn text becomes part of a key, so quotes and control characters also appear in map
    // keys. Two equal texts leave one entry.
    for (int n = pick(3); n > 0; --n) m.public_files["manifests/" + text() + ".cbor"] = {u64(), id()};
    for (int n = pick(3); n > 0; --n) m.draft_files["chapter-imports/" + text()] = {u64(), id()};
    return m;
  }
  // Wraps a payload in the envelope with a random key and random signature bytes. Nothing is
  // signed, so these envelopes serve to test the encoding and would not pass a signature check.
  template <class P>
  v1::SignedObject<P> sign(std::string_view kind, P payload) {
    v1::SignedObject<P> o;
    o.kind = std::string(kind);
    o.signer_public_key = id();
    o.payload = std::move(payload);
    o.signature = bytes(64);
    o.signature.resize(64);  // a signature's length, whatever bytes() drew
    return o;
  }
  ProductOffer product_offer() {
    ProductOffer o;
    o.publisher_id = id();
    // Draws one of two variants, with one chapter or with two and an unlock count.
    o.product = pick(2) ? AccessProduct{ComicBundle{id(), {id()}}}
                        : AccessProduct{PrepaidBalance{id(), {id(), id()}, static_cast<std::uint32_t>(u64())}};
    o.rail = text();
    o.amount_minor = amount();
    o.nonce = id();
    o.issued_at = u64();
    o.expires_at = u64();
    return o;
  }
  ProductAccessGrant product_grant() {
    return {static_cast<std::uint16_t>(u64()), id(), id(), sign("product-offer", product_offer()), u64(),
            pick(2) ? std::optional(u64()) : std::nullopt};
  }
  ProductAccessRequest product_request() {
    // The deepest nesting here: a request may hold a signed grant, which holds a signed offer,
    // which holds a product.
    return {static_cast<std::uint16_t>(u64()), id(), id(), id(), text(), id(), id(), u64(),
            pick(2) ? std::optional(sign("access-grant", product_grant())) : std::nullopt};
  }
  ProductAccessResponse product_response() {
    return {sign("key-envelope", access_grant()), sign("access-grant", product_grant())};
  }
  // Fills each container separately, so that empty and filled ones occur in many combinations
  // within one record.
  PublisherVaultPayload vault_payload() {
    PublisherVaultPayload p;
    p.root_secret = crypto::SecretKey32(id());
    for (int n = pick(3); n > 0; --n) p.chapter_keys.emplace(id(), crypto::SecretKey32(id()));
    for (int n = pick(3); n > 0; --n) p.chapter_heads[id()] = {u64(), id()};
    for (int n = pick(3); n > 0; --n) {
      ChapterOffer o;
      o.publisher_id = id();
      o.rail = text();
      o.amount_minor = amount();
      // Left at its default in the other half of the offers, so the field is seen in both states.
      if (pick(2)) o.offer_version = u64();
      p.offers[id()] = sign("offer", o);
    }
    for (int n = pick(3); n > 0; --n) p.used_requests.insert(id());
    for (int n = pick(3); n > 0; --n) p.used_payments.insert(text());
    for (int n = pick(3); n > 0; --n) p.issued_envelopes[id()] = {text(), sign("key-envelope", access_grant())};
    for (int n = pick(2); n > 0; --n) p.issued_product_access[id()] = {std::nullopt, product_response()};
    for (int n = pick(3); n > 0; --n) p.grant_claims[id()] = {id(), id()};
    // The wallet is either absent or made from 32 bytes of value 7; just its presence varies.
    if (pick(2)) p.payment_wallet = wallet::PaymentWalletSecret::from_bytes(filled_with(7));
    p.gift_intents = gift_intents();
    p.gift_operations = gift_operations();
    return p;
  }
  static Bytes32 filled_with(std::uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
  }
  CacheIndex cache_index() {
    CacheIndex index;
    for (int n = pick(3); n > 0; --n) index.entries[id()] = cache_entry();
    for (int n = pick(3); n > 0; --n) index.complete_content_roots.insert(id());
    // The inner identifier list always has one element, and 1 << 20 is 1048576.
    for (int n = pick(3); n > 0; --n) index.complete_content_descriptors[id()] = {{id(), id(), u64(), 1 << 20, {id()}}};
    return index;
  }
  ReaderPreferences preferences() {
    ReaderPreferences p{static_cast<UiLocale>(pick(5)),
                        pick(2) ? std::optional(static_cast<UiLocale>(pick(5))) : std::nullopt,
                        static_cast<NetworkMode>(pick(3)),
                        u64(),
                        pick(2) == 1,
                        pick(2) == 1,
                        {pick(2) == 1, pick(2) == 1, u64(), u64()}};
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

// The opposite direction: we write and the Python side judges. Gift ledgers, prefetch evidence,
// the wallet secret and the reader library are not written here; they are covered by the test
// above, which reads them.
TEST_F(RecordsPythonTest, OurRecordsAreCanonicalToCbor2) {
  const fs::path dir = root() / "ours";
  fs::create_directories(dir);
  RecordGenerator g(7);
  // A failed ASSERT leaves just this lambda, so the loop goes on with the other records while the
  // test is marked as failed. The file name has the same form, kind and number, as in the other
  // direction.
  const auto put = [&](const std::string& kind, int i, Result<Bytes> bytes) {
    ASSERT_TRUE(bytes) << kind;
    write_file(dir / (kind + "-" + std::to_string(i) + ".cbor"), *bytes);
  };
  for (int i = 0; i < 25; ++i) {
    put("access_request", i, to_canonical_cbor(g.access_request()));
    put("access_grant", i, to_canonical_cbor(g.access_grant()));
    put("gift_intents", i, to_canonical_cbor(g.gift_intents()));
    put("gift_operations", i, to_canonical_cbor(g.gift_operations()));
    put("automatic_spend_state", i, to_canonical_cbor(g.spend_state()));
    put("evm_claim_binding", i, to_canonical_cbor(g.binding()));
    put("data_request", i, to_canonical_cbor(g.data_request()));
    put("provider_store", i, to_canonical_cbor(g.provider_store()));
    put("cache_entry", i, to_canonical_cbor(g.cache_entry()));
    put("backup_stream", i, to_canonical_cbor(g.backup_stream()));
    put("reader_preferences", i, to_canonical_cbor(g.preferences()));
    put("product_access_request", i, to_canonical_cbor(g.product_request()));
    put("product_access_response", i, to_canonical_cbor(g.product_response()));
    put("vault_payload", i, to_canonical_cbor(g.vault_payload()));
    put("cache_index", i, to_canonical_cbor(g.cache_index()));
  }
  EXPECT_EQ(run_peer("cbor-check '" + dir.string() + "'"), 0);
}

// A failed decode is returned as text and ends up in the output file, where it takes the place of
// the JSON.
template <class T>
std::string json_round_trip(std::string_view text) {
  auto r = decode_json_text<T>(text);
  return r ? to_json_text(*r) : "decode failed: " + r.error().message();
}

// The application status, the updater's preferences and the publishing records have their
// round trips beside their features (app/sharing/sharing_contract_python_itest.cpp,
// app/updater/updater_records_python_itest.cpp, app/publishing/publishing_records_python_itest.cpp).
TEST_F(RecordsPythonTest, JsonTextsComeBackByteForByte) {
  const fs::path dir = root() / "json";
  // The keys have two uses: they are passed to the Python side as the kinds to generate, and they
  // select the function for each file by its name.
  const std::map<std::string, std::function<std::string(std::string_view)>> round_trips = {
      {"author_draft", json_round_trip<author::AuthorDraft>},
  };
  std::string kinds;
  // Each kind brings its own leading blank, so the list can be appended directly to the numbers.
  for (const auto& entry : round_trips) kinds += " " + entry.first;
  ASSERT_EQ(run_peer("json-generate '" + dir.string() + "' 5 30" + kinds), 0);
  int count = 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    const std::string name = file.path().stem().string();
    const auto trip = round_trips.find(name.substr(0, name.rfind('-')));
    ASSERT_NE(trip, round_trips.end()) << name;
    // The bytes are held here because as_text only gives a view of them, which must last until the
    // round trip is done.
    const Bytes text = read_file(file.path());
    write_file(dir / (name + ".out.json"), as_bytes(trip->second(as_text(text))));
    ++count;
  }
  EXPECT_EQ(count, 30);

  // The outputs are judged by the Python side; on this side only the number of files is checked.
  EXPECT_EQ(run_peer("json-check '" + dir.string() + "'"), 0);
}

}  // namespace records_python_itest
}  // namespace ruded::records
