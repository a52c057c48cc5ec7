// The data-plane request and the data plane's state files: canonical bytes, what the
// canonical reader refuses, and the decoders' messages.
#include "native/records/data_plane.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The verdict expected when bytes decode into a record but are not the form the writer would
// produce. Bytes that fail to decode carry the decoder's own message, so comparing with this text
// also shows that decoding got through.
const std::string kNonCanonical = "invalid protocol object: non-canonical CBOR";

// Both helpers return a whole encoded item, head included, so the expected bytes of a map can be
// built by joining strings. "FetchChunk" has ten letters and becomes 6a followed by their hex.
std::string text_hex(std::string_view s) { return hex_of(canonical_cbor(CborValue::text(s))); }
// An identifier is written as an array of 32 integers, not as a byte string: head 9820, then one
// byte for a value below 24 and two for a larger one. Encoded identifiers therefore vary from 34
// to 66 bytes.
std::string id_hex(const Bytes32& id) { return hex_of(canonical_cbor(CborValue::byte_array(id))); }

// Values follow the declared field order: content root, blob id, size, then the chunk request with
// index 2 and the range from 1024 to 2048. The expected bytes and several later cases depend on
// these numbers.
FetchChunk fetch() { return {counting(1), counting(30), 4096, {2, {1024, 2048}}}; }

TEST(DataRequestTest, CanonicalBytesOfBothVariants) {
  const Request r = fetch();
  // The variant name is the single key of an outer map. Inside, shorter keys come first and equal
  // lengths are ordered by their bytes: blob_id and request (7 letters), size_bytes (10),
  // content_root (12). The numbers take their shortest form, so 2048 is 190800, 1024 is 190400 and
  // 4096 is 191000.
  const std::string expected = "a1" + text_hex("FetchChunk") + "a4" + text_hex("blob_id") + id_hex(counting(30)) +
                               text_hex("request") + "a2" + text_hex("index") + "02" + text_hex("range") + "a2" +
                               text_hex("end") + "190800" + text_hex("start") + "190400" + text_hex("size_bytes") +
                               "191000" + text_hex("content_root") + id_hex(counting(1));
  EXPECT_EQ(hex_of(canonical_bytes(r)), expected);
  EXPECT_EQ(from_canonical_cbor<Request>(canonical_bytes(r)).value(), r);

  const Request probe = ProbeKey{counting(5), counting(40)};
  EXPECT_EQ(hex_of(canonical_bytes(probe)), "a1" + text_hex("ProbeKey") + "a2" + text_hex("chapter_id") +
                                                id_hex(counting(5)) + text_hex("key_commitment") +
                                                id_hex(counting(40)));
  // The size bounds: all bytes below 24 and small integers, or all bytes wide and the
  // widest integers.
  EXPECT_EQ(canonical_bytes(Request{FetchChunk{filled(0), filled(0), 0, {0, {0, 0}}}}).size(), 149u);
  // Against the 149 bytes of the smallest request, the two identifiers grow by 32 bytes each, the
  // index by 4, and the size and both range ends by 8 each: 149 + 64 + 4 + 24 = 241.
  EXPECT_EQ(canonical_bytes(Request{FetchChunk{filled(0xff), filled(0xff), ~0ull, {~0u, {~0ull, ~0ull}}}}).size(), 241u);
  // The sum is 1 + 9 for the outer map and the variant name, 1 for the inner map, 11 + 34 for
  // chapter_id and 15 + 34 for key_commitment.
  EXPECT_EQ(canonical_bytes(Request{ProbeKey{filled(1), filled(2)}}).size(), 105u);
  // 24 is the smallest value that needs a second byte, so both identifiers take 66 bytes and the
  // total rises by 64.
  EXPECT_EQ(canonical_bytes(Request{ProbeKey{filled(24), filled(200)}}).size(), 169u);
}

TEST(DataRequestTest, CanonicalReaderRefusesEveryOtherForm) {
  // The tree lists the fields in declared order, so bytes_of, which writes it as it stands,
  // already gives a refused form. Cases about some other difference encode with canonical_cbor
  // instead.
  const CborValue canonical_tree = tree_of(Request{fetch()});
  auto body = [&](auto edit) {
    // Working on a copy keeps the cases independent. The edit receives the value of the single
    // outer entry, which is the map of fields under the variant name.
    CborValue t = canonical_tree;
    edit(t.mutable_entries()[0].value);
    return canonical_verdict<Request>(canonical_cbor(t));
  };
  // Declared order (content_root first) instead of canonical order.
  EXPECT_EQ(canonical_verdict<Request>(bytes_of(canonical_tree)), kNonCanonical);
  // The decoder takes a byte string for an identifier, but the writer produces an array of
  // integers, so the bytes differ once the value is written again.
  EXPECT_EQ(body([](CborValue& b) { set_entry(b, "blob_id", CborValue::bytes(counting(30))); }), kNonCanonical);
  Bytes appended = canonical_bytes(Request{fetch()});
  // 00 is a complete CBOR integer, so what follows the request is well formed by itself and is
  // still refused.
  appended.push_back(0x00);
  EXPECT_EQ(canonical_verdict<Request>(appended), kNonCanonical);
  // The body as an array of its four fields in declared order.
  CborValue array_form = canonical_tree;
  const CborValue& b = canonical_tree.entries()[0].value;
  // Returns a copy of the named field's value. A misspelt name would give null instead of failing
  // here, so the names used below must match the declared ones.
  const auto field_of = [&](std::string_view k) {
    for (const auto& e : b.entries()) {
      if (e.key.as_text() == k) return e.value;
    }
    return CborValue::null();
  };
  // In array form the values are identified by position alone, so this list has to keep the
  // declared order.
  array_form.mutable_entries()[0].value = CborValue::array(
      {field_of("content_root"), field_of("blob_id"), field_of("size_bytes"), field_of("request")});
  EXPECT_EQ(canonical_verdict<Request>(canonical_cbor(array_form)), kNonCanonical);
  // One element short is a decoding error rather than a non-canonical form, and the message gives
  // the count found and the count expected.
  array_form.mutable_entries()[0].value = CborValue::array({field_of("content_root"), field_of("blob_id"), uint(1)});
  EXPECT_EQ(decode_error<Request>(array_form), "invalid length 3, expected struct variant Request::FetchChunk with 4 elements");
  // A tag in front, a longer head than needed: decoded, then refused.
  EXPECT_EQ(canonical_verdict<Request>(canonical_cbor(CborValue::tag(7, canonical_tree))), kNonCanonical);
  // d9 opens a tag whose number fills the next two bytes. The request behind it is canonical, so
  // the prefix alone causes the refusal.
  EXPECT_EQ(canonical_verdict<Request>(hex("d9d9f7" + hex_of(canonical_bytes(Request{fetch()})))), kNonCanonical);
}

TEST(DataRequestTest, DecoderMessages) {
  const CborValue canonical_tree = tree_of(Request{fetch()});
  // Same editing scheme as in the previous test, but this helper returns the decoder's message
  // instead of the canonical reader's verdict.
  auto body = [&](auto edit) {
    CborValue t = canonical_tree;
    edit(t.mutable_entries()[0].value);
    return decode_error<Request>(t);
  };
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // The messages are produced while the array is being built. 4294967296 is 2^32, one more than a
  // u32 can hold. The map with two variants is refused for having two entries, although its values
  // are wrong as well. A field list of two names is joined by "or", a longer one starts with "one
  // of".
  const Case cases[] = {
      {body([](CborValue& b) { set_entry(entry(entry(b, "request"), "range"), "extra", uint(1)); }),
       "unknown field `extra`, expected `start` or `end`"},
      {body([](CborValue& b) {
         // A byte-string key is compared as text and with case, so END is unknown even though end
         // is a field.
         add_entry(entry(entry(b, "request"), "range"), CborValue::bytes(as_bytes("END")), uint(1));
       }),
       "unknown field `END`, expected `start` or `end`"},
      {body([](CborValue& b) { set_entry(entry(b, "request"), "note", uint(1)); }),
       "unknown field `note`, expected `index` or `range`"},
      {body([](CborValue& b) { set_entry(b, "note", uint(1)); }),
       "unknown field `note`, expected one of `content_root`, `blob_id`, `size_bytes`, `request`"},
      {body([](CborValue& b) { set_entry(entry(b, "request"), "index", uint(4294967296)); }),
       "invalid value: integer `4294967296`, expected u32"},
      {body([](CborValue& b) { set_entry(b, "size_bytes", integer(-1)); }), "unexpected negative integer"},
      {body([](CborValue& b) { set_entry(b, "request", CborValue::array({})); }), "invalid type: sequence, expected map"},
      {decode_error<Request>(map({{text("FetchChunk"), uint(1)}, {text("ProbeKey"), uint(2)}})),
       "invalid type: map, expected enum"},
      {decode_error<Request>(map({{text("fetchChunk"), map({})}})),
       "unknown variant `fetchChunk`, expected `FetchChunk` or `ProbeKey`"},
      {decode_error<Request>(map({{text("ProbeKey"), map({{text("chapter_id"), CborValue::byte_array(filled(1))}})}})),
       "missing field `key_commitment`"},
      {decode_error<Request>(map({{text("ProbeKey"), map({{text("chapter_id"), CborValue::byte_array(filled(1))},
                                                           {text("chapter_id"), CborValue::byte_array(filled(2))}})}})),
       "duplicate field `chapter_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  // Values the data plane refuses later read without error here.
  const Request odd = FetchChunk{filled(0), filled(0), 0, {0, {9, 3}}};
  EXPECT_EQ(from_canonical_cbor<Request>(canonical_bytes(odd)).value(), odd);
  // A byte-string key of the chunk request is matched like the text.
  CborValue t = canonical_tree;
  // This is a reference into t, so the removal and the insertion below change the tree that gets
  // encoded.
  CborValue& request = entry(t.mutable_entries()[0].value, "request");
  // A copy is needed here because the entry is removed on the next line and its value is then put
  // back under the new key.
  CborValue index = entry(request, "index");
  remove_entry(request, "index");
  add_entry(request, CborValue::bytes(as_bytes("index")), index);
  // Uses the plain decoder, since the key form and the declared order would both fail the
  // canonical reader.
  EXPECT_EQ(decode_cbor<Request>(bytes_of(t)).value(), Request{fetch()});
}

// Records are nested by content root and then by endpoint, and each record repeats both keys. The
// two roots differ in encoded width, which the order test relies on.
ProviderRecordStore store() {
  ProviderRecordStore s;
  s.records[counting(30)][filled(3)] = {counting(30), filled(3), 7, 100, 200};
  s.records[filled(1)][filled(200)] = {filled(1), filled(200), 1, 2, 3};
  s.verified_holders[filled(1)][filled(3)] = 99;
  return s;
}

TEST(ProviderRecordStoreTest, CanonicalBytesAndOrder) {
  // An empty store still writes both fields, each as the empty map a0.
  EXPECT_EQ(hex_of(canonical_bytes(ProviderRecordStore{})), "a2" + text_hex("records") + "a0" +
                                                              text_hex("verified_holders") + "a0");
  const Bytes bytes = canonical_bytes(store());
  EXPECT_EQ(from_canonical_cbor<ProviderRecordStore>(bytes).value(), store());
  // A root whose bytes are all below 24 (34 bytes encoded) sorts before one with wider bytes,
  // whatever their values.
  RecordDecoder d(bytes);
  // Decoding to a plain tree keeps the entries in the order of the bytes. Reading into the store
  // type would lose that order.
  const CborValue tree = decode_cbor_value(d).value();
  const CborValue& records = tree.entries()[0].value;
  // Stops the test here if the count is wrong, because the lines below index into the entries.
  ASSERT_EQ(records.entries().size(), 2u);
  EXPECT_EQ(canonical_cbor(records.entries()[0].key).size(), 34u);
  EXPECT_EQ(records.entries()[0].key, CborValue::byte_array(filled(1)));
  // The names have 8, 9, 10, 11 and 12 letters, so length alone settles the order.
  EXPECT_EQ(keys_in(canonical_bytes(ProviderRecord{})),
            (std::vector<std::string>{"sequence", "issued_at", "expires_at", "endpoint_id", "content_root"}));
}

TEST(ProviderRecordStoreTest, RefusalsAndTheCanonicalReader) {
  // Builds a fresh tree for each case, so an edit cannot leak into the next one.
  const auto with = [](auto edit) {
    CborValue t = tree_of(store());
    edit(t);
    return t;
  };
  // Walks from the first field, records, to its first root and then to that root's first endpoint.
  // The explicit reference return type matters: a lambda would otherwise return a copy and the
  // edits would be lost.
  const auto record_of = [](CborValue& t) -> CborValue& {
    return t.mutable_entries()[0].value.mutable_entries()[0].value.mutable_entries()[0].value;
  };
  EXPECT_EQ(decode_error<ProviderRecordStore>(with([&](CborValue& t) { set_entry(record_of(t), "signature", uint(0)); })),
            "unknown field `signature`, expected one of `content_root`, `endpoint_id`, `sequence`, `issued_at`, "
            "`expires_at`");
  // add_entry puts a second entry beside the existing one, whereas set_entry replaces the value of
  // a key that is already there.
  EXPECT_EQ(decode_error<ProviderRecordStore>(with([&](CborValue& t) { add_entry(record_of(t), text("sequence"), uint(1)); })),
            "duplicate field `sequence`");
  EXPECT_EQ(decode_error<ProviderRecordStore>(with([&](CborValue& t) { set_entry(record_of(t), "issued_at", integer(-1)); })),
            "unexpected negative integer");
  EXPECT_EQ(decode_error<ProviderRecordStore>(with([](CborValue& t) { remove_entry(t, "verified_holders"); })),
            "missing field `verified_holders`");
  // Both fields are missing, and the message names the one declared first.
  EXPECT_EQ(decode_error<ProviderRecordStore>(map({})), "missing field `records`");
  EXPECT_EQ(decode_error<ProviderRecordStore>(CborValue::array({})), "invalid type: sequence, expected map");
  EXPECT_EQ(decode_error<ProviderRecordStore>(with([](CborValue& t) {
              CborValue& records = t.mutable_entries()[0].value;
              records.mutable_entries()[0].key = CborValue::byte_array(Bytes(31, 1));
            })),
            "invalid length 31, expected an array of length 32");

  // Forms that decode but are not what the writer writes.
  const CborValue byte_string_root = with([](CborValue& t) {
    CborValue& records = t.mutable_entries()[0].value;
    // The same 32 bytes are kept and just their encoding changes from array to byte string, so the
    // key still decodes.
    records.mutable_entries()[0].key = CborValue::bytes(records.mutable_entries()[0].key.packed_bytes().value());
  });
  EXPECT_TRUE(decode_cbor<ProviderRecordStore>(bytes_of(byte_string_root)).has_value());
  EXPECT_EQ(canonical_verdict<ProviderRecordStore>(canonical_cbor(byte_string_root)), kNonCanonical);
  const CborValue repeated = with([](CborValue& t) {
    CborValue& records = t.mutable_entries()[0].value;
    // A repeated key in a map of records is accepted and collapses, leaving two roots. A repeated
    // field name of a record is an error instead.
    records.mutable_entries().push_back(records.entries()[0]);
  });
  EXPECT_EQ(decode_cbor<ProviderRecordStore>(bytes_of(repeated)).value().records.size(), 2u);
  EXPECT_EQ(canonical_verdict<ProviderRecordStore>(canonical_cbor(repeated)), kNonCanonical);
  Bytes trailing = canonical_bytes(store());
  // f6 is CBOR null, a complete item after the end of the store.
  trailing.push_back(0xf6);
  EXPECT_EQ(canonical_verdict<ProviderRecordStore>(trailing), kNonCanonical);
}

TEST(PrefetchEvidenceTest, EmptyRecordAndRefusals) {
  const Bytes empty = canonical_bytes(PendingPrefetchEvidence{});
  // a1 is a map of one entry, 6c the head of a 12-letter text and a0 the empty map, which makes 1
  // + 1 + 12 + 1 = 15 bytes.
  EXPECT_EQ(hex_of(empty), "a16c" + hex_of(as_bytes("observations")) + "a0");
  EXPECT_EQ(empty.size(), 15u);
  EXPECT_EQ(canonical_verdict<PendingPrefetchEvidence>(empty), "ok");
  EXPECT_EQ(decode_error<PendingPrefetchEvidence>(map({{text("Observations"), map({})}})),
            "unknown field `Observations`, expected `observations`");
  EXPECT_EQ(decode_error<PendingPrefetchEvidence>(map({})), "missing field `observations`");
  EXPECT_EQ(decode_error<PendingPrefetchEvidence>(
                map({{text("observations"), map({{CborValue::byte_array(Bytes(31, 0)), map({})}})}})),
            "invalid length 31, expected an array of length 32");
  // Just the outer key is a byte string. The inner key keeps the array form, so the refusal below
  // comes from the outer one.
  const CborValue bytes_root =
      map({{text("observations"), map({{CborValue::bytes(filled(1)), map({{CborValue::byte_array(filled(2)), uint(5)}})}})}});
  EXPECT_EQ(decode_cbor<PendingPrefetchEvidence>(bytes_of(bytes_root)).value().observations.at(filled(1)).at(filled(2)),
            5u);
  EXPECT_EQ(canonical_verdict<PendingPrefetchEvidence>(canonical_cbor(bytes_root)), kNonCanonical);
}

// The additional roots are given as 9 before 2 on purpose for the test: the written form must come
// out ascending.
CacheEntry cache_entry() {
  return {counting(1), {filled(9), filled(2)}, counting(30), 4096, 10, 11, 12, {true, false, true}};
}

TEST(CacheEntryTest, WrittenFormAndRefusals) {
  // content_root and served_count both have 12 letters, so their bytes decide and c comes before
  // s.
  EXPECT_EQ(keys_in(canonical_bytes(cache_entry())),
            (std::vector<std::string>{"hints", "blob_id", "size_bytes", "verified_at", "content_root", "served_count",
                                      "last_accessed_at", "additional_content_roots"}));
  EXPECT_EQ(keys_in(canonical_bytes(RetentionHints{})),
            (std::vector<std::string>{"prefetched", "under_replicated", "retain_for_offline"}));
  // The set in ascending order; an empty set written as [].
  const std::string bytes = hex_of(canonical_bytes(cache_entry()));
  // 82 is the head of an array of two. The search fails if the roots are written in the order
  // cache_entry lists them.
  EXPECT_NE(bytes.find("82" + id_hex(filled(2)) + id_hex(filled(9))), std::string::npos);
  CacheEntry plain = cache_entry();
  plain.additional_content_roots.clear();
  // 80 is an empty array directly after the key, so the key is written even when there is nothing
  // to list.
  EXPECT_NE(hex_of(canonical_bytes(plain)).find(text_hex("additional_content_roots") + "80"), std::string::npos);
  EXPECT_EQ(from_canonical_cbor<CacheEntry>(canonical_bytes(cache_entry())).value(), cache_entry());

  const auto with = [](auto edit) {
    CborValue t = tree_of(cache_entry());
    edit(t);
    return t;
  };
  // The integer 1 is not taken as true.
  EXPECT_EQ(decode_error<CacheEntry>(with([](CborValue& t) { set_entry(entry(t, "hints"), "prefetched", uint(1)); })),
            "expected bool");
  EXPECT_EQ(decode_error<CacheEntry>(with([](CborValue& t) { set_entry(entry(t, "hints"), "pinned", CborValue::boolean(true)); })),
            "unknown field `pinned`, expected one of `retain_for_offline`, `prefetched`, `under_replicated`");
  // The message follows the declared order, not the order of removal: blob_id is declared before
  // hints.
  EXPECT_EQ(decode_error<CacheEntry>(with([](CborValue& t) {
              remove_entry(t, "hints");
              remove_entry(t, "blob_id");
            })),
            "missing field `blob_id`");
  EXPECT_EQ(decode_error<CacheEntry>(with([](CborValue& t) { set_entry(t, "additional_content_roots", map({})); })),
            "invalid type: map, expected array");
  // Decoded, then refused by the canonical reader: the key left out, a root twice.
  const CborValue missing = with([](CborValue& t) { remove_entry(t, "additional_content_roots"); });
  // This field may be absent and then reads as an empty set, unlike blob_id above. The writer
  // would add the key with an empty array, hence the refusal on the next line.
  EXPECT_TRUE(decode_cbor<CacheEntry>(bytes_of(missing)).value().additional_content_roots.empty());
  EXPECT_EQ(canonical_verdict<CacheEntry>(canonical_cbor(missing)), kNonCanonical);
  const CborValue twice = with([](CborValue& t) {
    set_entry(t, "additional_content_roots",
              CborValue::array({CborValue::byte_array(filled(2)), CborValue::byte_array(filled(2))}));
  });
  // The set keeps one of the two equal roots, so writing it again gives a shorter array than the
  // one read.
  EXPECT_EQ(decode_cbor<CacheEntry>(bytes_of(twice)).value().additional_content_roots.size(), 1u);
  EXPECT_EQ(canonical_verdict<CacheEntry>(canonical_cbor(twice)), kNonCanonical);
}

}  // namespace
}  // namespace ruded::records
