// Canonical CBOR on a 4 MiB catalogue-sized tree (signed manifests: maps with text keys,
// 32-byte values as arrays of integers, 64-byte signatures as byte strings, texts, lists),
// against libcbor 0.8 on the same data. bench/cbor_anchor.py runs this binary and times
// python3-cbor2 on the same bytes (RUDED_CBOR_BENCH_CORPUS names the file this binary
// writes them to), then prints the four ratios.
//
//   CanonicalEncode: value tree -> canonical bytes (map sorting included).
//   DecodeVerify:    bytes -> value tree -> canonical comparison with the input.
//   LibcborSerialize / LibcborLoad: cbor_serialize_alloc / cbor_load of the same tree.
#include <benchmark/benchmark.h>
#include <cbor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"

namespace {

using ruded::Bytes;
using ruded::Bytes32;
using ruded::records::CborEntry;
using ruded::records::CborValue;

class Generator {
 public:
  CborValue key32() {
    Bytes32 k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng_());
    return CborValue::byte_array(k);
  }
  CborValue signature() {
    Bytes s(64);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng_());
    return CborValue::bytes(std::move(s));
  }
  std::uint64_t number(std::uint64_t below) { return rng_() % below; }
  std::string title(std::string_view prefix) { return std::string(prefix) + " " + std::to_string(number(100000)); }

  static void put(std::vector<CborEntry>& m, std::string_view key, CborValue value) {
    m.push_back({CborValue::text(key), std::move(value)});
  }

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
    put(m, "previous", number(2) ? key32() : CborValue::null());
    put(m, "issued_at", CborValue::unsigned_integer(1700000000 + number(1 << 24)));
    return signed_object("chapter-manifest", CborValue::map(std::move(m)));
  }

  CborValue comic(int chapters) {
    std::vector<CborValue> hashes;
    for (int i = 0; i < chapters; ++i) hashes.push_back(key32());
    std::vector<CborEntry> m;
    put(m, "version", CborValue::unsigned_integer(1));
    put(m, "publisher_id", key32());
    put(m, "comic_id", key32());
    put(m, "title", CborValue::text(title("Comic")));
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
    put(m, "expires_at", CborValue::unsigned_integer(1800000000 + number(1 << 24)));
    return signed_object("offer", CborValue::map(std::move(m)));
  }

  // A publisher catalogue of about `target` encoded bytes.
  CborValue catalogue(std::size_t target) {
    std::vector<CborValue> comics, chapters, offers;
    std::size_t size = 0;
    while (size < target) {
      CborValue c = chapter();
      CborValue o = offer();
      size += ruded::records::canonical_cbor(c).size() + ruded::records::canonical_cbor(o).size();
      chapters.push_back(std::move(c));
      offers.push_back(std::move(o));
      if (chapters.size() % 20 == 0) {
        CborValue k = comic(20);
        size += ruded::records::canonical_cbor(k).size();
        comics.push_back(std::move(k));
      }
    }
    std::vector<CborEntry> m;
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

struct Corpus {
  CborValue tree;
  Bytes bytes;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus k;
    k.tree = Generator().catalogue(4 * 1024 * 1024);
    k.bytes = ruded::records::canonical_cbor(k.tree);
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

// The same tree for libcbor (maps in declaration order; libcbor does not sort).
cbor_item_t* to_libcbor(const CborValue& v) {
  using Kind = CborValue::Kind;
  switch (v.kind()) {
    case Kind::Integer: return cbor_build_uint64(static_cast<std::uint64_t>(v.as_integer()));
    case Kind::Bytes: return cbor_build_bytestring(v.as_bytes().data(), v.as_bytes().size());
    case Kind::Text: return cbor_build_stringn(v.as_text().data(), v.as_text().size());
    case Kind::Null: return cbor_new_null();
    case Kind::Bool: return cbor_build_bool(v.as_bool());
    case Kind::Array: {
      cbor_item_t* a = cbor_new_definite_array(v.array_size());
      for (std::size_t i = 0; i < v.array_size(); ++i) {
        cbor_item_t* e = to_libcbor(v.array_element(i));
        (void)cbor_array_push(a, e);
        cbor_decref(&e);
      }
      return a;
    }
    case Kind::Map: {
      cbor_item_t* m = cbor_new_definite_map(v.entries().size());
      for (const CborEntry& e : v.entries()) {
        cbor_item_t* key = to_libcbor(e.key);
        cbor_item_t* value = to_libcbor(e.value);
        (void)cbor_map_add(m, {key, value});
        cbor_decref(&key);
        cbor_decref(&value);
      }
      return m;
    }
    default: return cbor_new_null();
  }
}

void BM_CanonicalEncode(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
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
    std::free(buffer);
  }
  cbor_decref(&item);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborSerialize)->Unit(benchmark::kMillisecond);

void BM_LibcborLoad(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(c.bytes.data(), c.bytes.size(), &result);
    if (item == nullptr) state.SkipWithError("libcbor could not load the corpus");
    benchmark::DoNotOptimize(item);
    if (item) cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborLoad)->Unit(benchmark::kMillisecond);

}  // namespace
