// Canonical CBOR on a 4 MiB catalogue-sized tree (signed manifests: maps with text keys,
// 32-byte values as arrays of integers, 64-byte signatures as byte strings, texts, lists),
// against libcbor 0.8 on the same data. bench/cbor_anchor.py runs this binary and times
// python3-cbor2 on the same bytes (RUDED_CBOR_BENCH_CORPUS names the file this binary
// writes them to), then prints the four ratios.
//
//   CanonicalEncode: value tree -> canonical bytes (map sorting included).
//   DecodeVerify:    bytes -> value tree -> canonical comparison with the input.
//   LibcborSerialize / LibcborLoad: cbor_serialize_alloc / cbor_load of the same tree.
//   RecordEncode / RecordDecodeVerify: the same catalogue as described records, through
//   to_canonical_cbor and from_canonical_cbor (the path every stored object takes).
#include <benchmark/benchmark.h>
#include <cbor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/canonical.hpp"
#include "native/records/cbor_writer.hpp"
#include "libcbor_tree.hpp"

namespace {

using ruded::Bytes;
using ruded::Bytes32;
using ruded::records::CborEntry;
using ruded::records::CborValue;

// Draws everything from one engine with a fixed seed, so the order of the draws decides the bytes:
// an extra number() or key32() anywhere changes the values after it, and figures then come from
// another corpus.
class Generator {
 public:
  // Encoded as an array of integers, not a byte string: a CBOR integer below 24 takes one byte and
  // one from 24 to 255 takes two, so a random value averages 61 bytes plus a two-byte array head.
  CborValue key32() {
    Bytes32 k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng_());
    return CborValue::byte_array(k);
  }
  // Random bytes of a signature's length; the benchmarks here encode and decode it but verify
  // nothing. As a byte string it takes 66 bytes, two of them the head.
  CborValue signature() {
    Bytes s(64);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng_());
    return CborValue::bytes(std::move(s));
  }
  // Gives 0 to below - 1; below must not be zero, as it is a divisor.
  std::uint64_t number(std::uint64_t below) { return rng_() % below; }
  std::string title(std::string_view prefix) { return std::string(prefix) + " " + std::to_string(number(100000)); }

  // Appends in call order and looks for no duplicate; putting the map in canonical order is left
  // to the encoder, which is part of what is timed.
  static void put(std::vector<CborEntry>& m, std::string_view key, CborValue value) {
    m.push_back({CborValue::text(key), std::move(value)});
  }

  // The payload's draws come before the signer key's, since the caller builds the payload first.
  // version goes in ahead of kind, so the entries are not in canonical order yet.
  CborValue signed_object(std::string_view kind, CborValue payload) {
    std::vector<CborEntry> m;
    put(m, "version", CborValue::unsigned_integer(1));
    put(m, "kind", CborValue::text(kind));
    put(m, "signer_public_key", key32());
    put(m, "payload", std::move(payload));
    put(m, "signature", signature());
    return CborValue::map(std::move(m));
  }

  CborValue chapter() {
    std::vector<CborValue> pages;
    for (int i = 0; i < 6; ++i) {
      std::vector<CborEntry> p;
      put(p, "page_index", CborValue::unsigned_integer(static_cast<std::uint64_t>(i)));
      put(p, "blob_id", key32());
      put(p, "ciphertext_hash", key32());
      put(p, "width", CborValue::unsigned_integer(1200));
      put(p, "height", CborValue::unsigned_integer(1800));
      put(p, "size_bytes", CborValue::unsigned_integer(number(1 << 22)));
      put(p, "media_type", CborValue::text("image/avif"));
      pages.push_back(CborValue::map(std::move(p)));
    }
    std::vector<CborEntry> m;
    put(m, "version", CborValue::unsigned_integer(1));
    put(m, "publisher_id", key32());
    put(m, "comic_id", key32());
    put(m, "chapter_id", key32());
    put(m, "title", CborValue::text(title("Chapter")));
    put(m, "pages", CborValue::array(std::move(pages)));
    put(m, "sequence", CborValue::unsigned_integer(number(50) + 1));
    // About half the chapters get a null here, and then no key is drawn.
    put(m, "previous", number(2) ? key32() : CborValue::null());
    put(m, "issued_at", CborValue::unsigned_integer(1700000000 + number(1 << 24)));
    return signed_object("chapter-manifest", CborValue::map(std::move(m)));
  }

  // The chapter hashes are random and are not taken from the tree's chapters: only shape and size
  // count, as no benchmark here follows them.
  CborValue comic(int chapters) {
    std::vector<CborValue> hashes;
    for (int i = 0; i < chapters; ++i) hashes.push_back(key32());
    std::vector<CborEntry> m;
    put(m, "version", CborValue::unsigned_integer(1));
    put(m, "publisher_id", key32());
    put(m, "comic_id", key32());
    put(m, "title", CborValue::text(title("Comic")));
    // 202 to 206 characters: title("") adds a space and one to five digits.
    put(m, "summary", CborValue::text(std::string(200, 's') + title("")));
    put(m, "content_language", CborValue::text("ja"));
    put(m, "chapter_manifests", CborValue::array(std::move(hashes)));
    put(m, "sequence", CborValue::unsigned_integer(number(50) + 1));
    put(m, "previous", key32());
    put(m, "issued_at", CborValue::unsigned_integer(1700000000 + number(1 << 24)));
    return signed_object("comic-manifest", CborValue::map(std::move(m)));
  }

  CborValue offer() {
    std::vector<CborEntry> m;
    put(m, "version", CborValue::unsigned_integer(1));
    put(m, "publisher_id", key32());
    put(m, "chapter_id", key32());
    put(m, "offer_version", CborValue::unsigned_integer(1));
    put(m, "rail", CborValue::text("free"));
    put(m, "network", CborValue::text("sei-pacific-1"));
    put(m, "asset", CborValue::text("SEI"));
    put(m, "amount_minor", CborValue::unsigned_integer(0));
    put(m, "payee", CborValue::text("0x" + std::string(40, 'a')));
    put(m, "nonce", key32());
    put(m, "issued_at", CborValue::unsigned_integer(1700000000 + number(1 << 24)));
    // The earliest expiry, 1800000000, lies past the latest issue time, 1716777215. Both times
    // need a 32-bit integer, so each takes five bytes in CBOR.
    put(m, "expires_at", CborValue::unsigned_integer(1800000000 + number(1 << 24)));
    return signed_object("offer", CborValue::map(std::move(m)));
  }

  // A publisher catalogue of about `target` encoded bytes.
  CborValue catalogue(std::size_t target) {
    std::vector<CborValue> comics, chapters, offers;
    std::size_t size = 0;
    // The size is checked after a whole pair, and a comic if one is due, so the count passes the
    // target by less than one such step.
    while (size < target) {
      CborValue c = chapter();
      CborValue o = offer();
      // Encodes each object just to learn its true length. This doubles the encoding in the set-up
      // but stays outside the timed loops; it must come before the moves below.
      size += ruded::records::canonical_cbor(c).size() + ruded::records::canonical_cbor(o).size();
      chapters.push_back(std::move(c));
      offers.push_back(std::move(o));
      // One comic for every 20 chapters; chapters left over at the end, fewer than 20, get none.
      if (chapters.size() % 20 == 0) {
        CborValue k = comic(20);
        size += ruded::records::canonical_cbor(k).size();
        comics.push_back(std::move(k));
      }
    }
    std::vector<CborEntry> m;
    // The publisher object and the outer map's keys and heads are not in size, so the encoded
    // total is a little above what was counted.
    put(m, "publisher", signed_object("publisher-manifest", CborValue::map({})));
    put(m, "delegations", CborValue::array({}));
    put(m, "revocations", CborValue::array({}));
    put(m, "comics", CborValue::array(std::move(comics)));
    put(m, "chapters", CborValue::array(std::move(chapters)));
    put(m, "offers", CborValue::array(std::move(offers)));
    return CborValue::map(std::move(m));
  }

 private:
  std::mt19937_64 rng_{20240611};
};

// bytes is the canonical encoding of tree; the encoders start from the tree, the decoders from the
// bytes, and the benchmarks that use this corpus report rates over bytes.size().
struct Corpus {
  CborValue tree;
  Bytes bytes;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus k;
    k.tree = Generator().catalogue(4 * 1024 * 1024);
    k.bytes = ruded::records::canonical_cbor(k.tree);
    // Runs only on the first corpus() call, so a run filtered to the record benchmarks writes no
    // file.
    if (const char* path = std::getenv("RUDED_CBOR_BENCH_CORPUS")) {
      if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(k.bytes.data(), 1, k.bytes.size(), f);
        std::fclose(f);
      }
    }
    return k;
  }();
  return c;
}

void BM_CanonicalEncode(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // A new buffer in each iteration, so its growth is part of the time.
    Bytes out;
    ruded::records::write_canonical_cbor(c.tree, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_CanonicalEncode)->Unit(benchmark::kMillisecond);

void BM_DecodeVerify(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    ruded::records::RecordDecoder decoder(c.bytes);
    auto tree = ruded::records::decode_cbor_value(decoder);
    // The tree is tested first, since a failed decode has none to compare. A tree that decodes but
    // whose canonical form differs from the input counts as a failure too.
    if (!tree || !ruded::records::is_canonical_encoding(*tree, c.bytes)) state.SkipWithError("not canonical");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_DecodeVerify)->Unit(benchmark::kMillisecond);

void BM_LibcborSerialize(benchmark::State& state) {
  const Corpus& c = corpus();
  cbor_item_t* item = to_libcbor(c.tree);
  for (auto _ : state) {
    unsigned char* buffer = nullptr;
    std::size_t size = 0;
    const std::size_t written = cbor_serialize_alloc(item, &buffer, &size);
    benchmark::DoNotOptimize(written);
    // The buffer comes from libcbor's allocator, malloc by default, and belongs to the caller;
    // allocation and release are timed in each iteration.
    std::free(buffer);
  }
  cbor_decref(&item);
  // Counts the canonical length, not written, so that the rate compares directly with
  // BM_CanonicalEncode.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborSerialize)->Unit(benchmark::kMillisecond);

void BM_LibcborLoad(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    cbor_load_result result;
    // Builds the whole item tree but makes no canonical comparison, so it does less checking than
    // BM_DecodeVerify.
    cbor_item_t* item = cbor_load(c.bytes.data(), c.bytes.size(), &result);
    if (item == nullptr) state.SkipWithError("libcbor could not load the corpus");
    benchmark::DoNotOptimize(item);
    // Releasing the tree is timed, as is the destruction of the tree in BM_DecodeVerify; the test
    // is needed because cbor_decref reads through the pointer.
    if (item) cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborLoad)->Unit(benchmark::kMillisecond);

// ---- the catalogue as records ------------------------------------------------------------

namespace catalogue {
using namespace ruded::records;

struct Page {
  std::uint32_t page_index = 0;
  Bytes32 blob_id{};
  Bytes32 ciphertext_hash{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size_bytes = 0;
  std::string media_type;
};
// The parameter is an unnamed tag that selects the overload by type. The keys match those
// chapter() puts in a page, so both forms of the catalogue share one page layout.
constexpr auto describe(For<Page>) {
  return record<Page>("PageBlobDescriptor", UnknownKeys::Refuse, field("page_index", &Page::page_index),
                      field("blob_id", &Page::blob_id), field("ciphertext_hash", &Page::ciphertext_hash),
                      field("width", &Page::width), field("height", &Page::height),
                      field("size_bytes", &Page::size_bytes), field("media_type", &Page::media_type));
}
struct Chapter {
  std::uint16_t version = 1;
  Bytes32 publisher_id{}, comic_id{}, chapter_id{};
  std::string title;
  std::vector<Page> pages;
  std::uint64_t sequence = 0;
  std::optional<Bytes32> previous;
  std::optional<std::uint64_t> issued_at;
};
// The optional fields differ when empty: previous stays as a null, as in the Generator, while
// issued_at loses its key. build() fills issued_at in every chapter, so only previous varies.
constexpr auto describe(For<Chapter>) {
  return record<Chapter>("ChapterManifest", UnknownKeys::Refuse, field("version", &Chapter::version),
                         field("publisher_id", &Chapter::publisher_id), field("comic_id", &Chapter::comic_id),
                         field("chapter_id", &Chapter::chapter_id), field("title", &Chapter::title),
                         field("pages", &Chapter::pages), field("sequence", &Chapter::sequence),
                         field("previous", &Chapter::previous, null_when_absent),
                         field("issued_at", &Chapter::issued_at, omit_when_absent));
}
struct Comic {
  std::uint16_t version = 1;
  Bytes32 publisher_id{}, comic_id{};
  // The initialiser and omit_when_default below must name the same language; if they differed, a
  // comic whose key was omitted could come back with the other one. build() sets "ja", so the key
  // is written.
  std::string title, summary, content_language = "en";
  std::vector<Bytes32> chapter_manifests;
  std::uint64_t sequence = 0;
  std::optional<Bytes32> previous;
  std::optional<std::uint64_t> issued_at;
};
constexpr auto describe(For<Comic>) {
  return record<Comic>("ComicManifest", UnknownKeys::Refuse, field("version", &Comic::version),
                       field("publisher_id", &Comic::publisher_id), field("comic_id", &Comic::comic_id),
                       field("title", &Comic::title), field("summary", &Comic::summary),
                       field("content_language", &Comic::content_language, omit_when_default("en")),
                       field("chapter_manifests", &Comic::chapter_manifests), field("sequence", &Comic::sequence),
                       field("previous", &Comic::previous, null_when_absent),
                       field("issued_at", &Comic::issued_at, omit_when_absent));
}
struct Offer {
  std::uint16_t version = 1;
  Bytes32 publisher_id{}, chapter_id{};
  std::uint32_t offer_version = 1;
  std::string rail, network, asset;
  UInt128 amount_minor = 0;
  std::string payee;
  Bytes32 nonce{};
  std::uint64_t issued_at = 0, expires_at = 0;
};
constexpr auto describe(For<Offer>) {
  return record<Offer>("ChapterOffer", UnknownKeys::Refuse, field("version", &Offer::version),
                       field("publisher_id", &Offer::publisher_id), field("chapter_id", &Offer::chapter_id),
                       field("offer_version", &Offer::offer_version), field("rail", &Offer::rail),
                       field("network", &Offer::network), field("asset", &Offer::asset),
                       field("amount_minor", &Offer::amount_minor), field("payee", &Offer::payee),
                       field("nonce", &Offer::nonce), field("issued_at", &Offer::issued_at),
                       field("expires_at", &Offer::expires_at));
}
template <class P>
struct Signed {
  std::uint16_t version = 1;
  std::string kind;
  Bytes32 signer_public_key{};
  P payload;
  Bytes signature;
};
template <class P>
constexpr auto describe(For<Signed<P>>) {
  return record<Signed<P>>("SignedObject", UnknownKeys::Refuse, field("version", &Signed<P>::version),
                           field("kind", &Signed<P>::kind), field("signer_public_key", &Signed<P>::signer_public_key),
                           field("payload", &Signed<P>::payload),
                           field("signature", &Signed<P>::signature, as_byte_string));
}
// Has no publisher, delegations or revocations, which the Generator's tree does have, so the bytes
// of the two corpora are not interchangeable.
struct Catalog {
  std::vector<Signed<Comic>> comics;
  std::vector<Signed<Chapter>> chapters;
  std::vector<Signed<Offer>> offers;
};
constexpr auto describe(For<Catalog>) {
  return record<Catalog>("PublisherCatalog", UnknownKeys::Refuse, field("comics", &Catalog::comics),
                         field("chapters", &Catalog::chapters), field("offers", &Catalog::offers));
}

// Has its own engine and seed, so the values differ from the tree's while the shapes of chapters,
// comics and offers agree.
Catalog build(std::size_t target) {
  std::mt19937_64 rng(7);
  const auto key = [&] {
    Bytes32 k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    return k;
  };
  // Nothing is really signed: key and signature are random. The type of the payload picks the
  // envelope, so a Chapter gives a Signed<Chapter> that fits c.chapters.
  const auto sign = [&](auto payload, std::string kind) {
    Signed<decltype(payload)> s;
    s.kind = std::move(kind);
    s.signer_public_key = key();
    s.payload = std::move(payload);
    s.signature.resize(64);
    for (auto& b : s.signature) b = static_cast<std::uint8_t>(rng());
    return s;
  };
  Catalog c;
  std::size_t size = 0;
  while (size < target) {
    Chapter ch;
    ch.publisher_id = key();
    ch.comic_id = key();
    ch.chapter_id = key();
    ch.title = "Chapter " + std::to_string(rng() % 100000);
    // The braces fix the order of the two key() draws and the size draw from left to right;
    // function arguments would leave it open and could change the corpus between compilers.
    for (std::uint32_t i = 0; i < 6; ++i) ch.pages.push_back({i, key(), key(), 1200, 1800, rng() % (1 << 22), "image/avif"});
    ch.sequence = rng() % 50 + 1;
    if (rng() % 2) ch.previous = key();
    ch.issued_at = 1700000000 + rng() % (1 << 24);
    c.chapters.push_back(sign(std::move(ch), "chapter-manifest"));
    Offer o;
    o.publisher_id = key();
    o.chapter_id = key();
    o.rail = "free";
    o.network = "sei-pacific-1";
    o.asset = "SEI";
    o.payee = "0x" + std::string(40, 'a');
    o.nonce = key();
    o.issued_at = 1700000000;
    o.expires_at = 1800000000;
    c.offers.push_back(sign(std::move(o), "offer"));
    // An estimate, not a measured length, so target sets the number of objects rather than the
    // exact size: 4 MiB gives 143 full groups of 20 pairs and a comic (29,200 each), then 14 more
    // pairs, or 2,874 chapters.
    size += 1400;
    if (c.chapters.size() % 20 == 0) {
      Comic k;
      k.publisher_id = key();
      k.comic_id = key();
      k.title = "Comic";
      k.summary = std::string(200, 's');
      k.content_language = "ja";
      for (int i = 0; i < 20; ++i) k.chapter_manifests.push_back(key());
      k.sequence = 3;
      k.previous = key();
      k.issued_at = 1700000000;
      c.comics.push_back(sign(std::move(k), "comic-manifest"));
      size += 1200;
    }
  }
  return c;
}

const Catalog& records() {
  static const Catalog c = build(4 * 1024 * 1024);
  return c;
}
}  // namespace catalogue

void BM_RecordEncode(benchmark::State& state) {
  const auto& c = catalogue::records();
  // Filled from the encoding itself, as build() only estimates the length; each iteration gives
  // the same value.
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = ruded::records::to_canonical_cbor(c);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RecordEncode)->Unit(benchmark::kMillisecond);

void BM_RecordDecodeVerify(benchmark::State& state) {
  // Encoded from the records before the loop, so a refusal inside it means that encoder and
  // decoder disagree.
  const Bytes bytes = *ruded::records::to_canonical_cbor(catalogue::records());
  for (auto _ : state) {
    auto c = ruded::records::from_canonical_cbor<catalogue::Catalog>(bytes);
    if (!c) state.SkipWithError("not canonical");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RecordDecodeVerify)->Unit(benchmark::kMillisecond);

}  // namespace
