/*
 * Checks how described records turn into CBOR and back: which fields are written, what may be
 * missing, which input forms are accepted and which message a bad input gives. Most tests join hex
 * items from text_item and key_item, send them through read_hex and read, and compare the record
 * or the error text. Bytes we write come from write, which goes through the value tree and its
 * canonical form. A later test holds the direct byte writer to that same result, so the tree path
 * is the reference for both.
 */
#include "native/records/record.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "native/records/cbor_writer.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/test_records.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// Gives the content bytes without a CBOR head; the caller puts the head in front. "44" +
// hex_text("kind") is a byte string of four bytes.
std::string hex_text(std::string_view s) { return hex_of(as_bytes(s)); }
// A whole item, head included: "x" gives 6178, a text head of length 1 and the letter.
std::string text_item(std::string_view s) {
  return hex_of(canonical_cbor(CborValue::text(s)));
}
// An identifier in its written form, an array of 32 integers. The byte string form, with head
// 5820, is built by hand where a test wants it.
std::string key_item(const Bytes32& k) { return hex_of(canonical_cbor(CborValue::byte_array(k))); }

template <class T>
Bytes write(const T& value) {
  // Encodes by way of the value tree, not with to_canonical_cbor, so the expectations built on
  // this function pin down the tree path.
  auto tree = to_cbor_value(value);
  EXPECT_TRUE(tree.has_value());
  return canonical_cbor(*tree);
}

// Decodes one item and, on success, also requires that no input is left. A decoder that stops
// short or skips too little fails here even when the record looks right.
template <class T>
Decoded<T> read(ByteView bytes) {
  RecordDecoder d(bytes);
  auto r = decode_cbor<T>(d);
  // Only a success has a fixed end position; an error can stop in the middle of an item.
  if (r) {
    EXPECT_EQ(d.remaining(), 0u) << "the decoder stands just behind the item";
  }
  return r;
}
// Blanks in the hex only separate items for the reader of the test. The buffer made by hex ends
// with this statement, so the result must own its data and not point into the input.
template <class T>
Decoded<T> read_hex(std::string_view h) {
  return read<T>(hex(h));
}
// Returns the bare message, or "ok" for accepted input, so one comparison serves for both a
// refusal and a value that just fits.
template <class T>
std::string error_of(std::string_view h) {
  auto r = read_hex<T>(h);
  return r ? "ok" : r.error().message();
}

// Byte i is seed + 11 * i, modulo 256. key_of(1) starts 1, 12, 23, 34 and wraps at i = 24 to 9.
// The bytes fall on both sides of 24, so the array form mixes one-byte and two-byte integers.
Bytes32 key_of(std::uint8_t seed) {
  Bytes32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 11);
  return k;
}

// Keys in the tree's list order, which is the order of declaration and not the canonical one. The
// map must have text keys only.
std::vector<std::string> keys_of(const CborValue& map) {
  std::vector<std::string> keys;
  for (const CborEntry& e : map.entries()) keys.emplace_back(e.key.as_text());
  return keys;
}

// ---- presence rules --------------------------------------------------------------------------

TEST(RecordTest, WritesEachPresenceRule) {
  // Defaults everywhere: only the always-written fields, `previous` as null.
  const Sample defaults;
  auto tree = to_cbor_value(defaults);
  ASSERT_TRUE(tree);
  EXPECT_EQ(keys_of(*tree), (std::vector<std::string>{"version", "previous", "tags", "limit"}));
  // The same four entries sorted for writing: the shorter encoded key comes first, so tags (5
  // bytes), limit (6), version (8), previous (9). The limit is the default 10, written 0a, and the
  // missing previous is f6.
  EXPECT_EQ(hex_of(canonical_cbor(*tree)), "a4" + text_item("tags") + "80" + text_item("limit") + "0a" +
                                               text_item("version") + "01" + text_item("previous") + "f6");

  Sample full;
  full.previous = key_of(1);
  full.author_name = "Mai";
  full.content_language = "ja";
  full.publisher_is_author = false;
  full.authorized_objects = {key_of(2)};
  full.tags = {"x"};
  full.limit = 3;
  tree = to_cbor_value(full);
  ASSERT_TRUE(tree);
  EXPECT_EQ(keys_of(*tree), (std::vector<std::string>{"version", "previous", "author_name", "content_language",
                                                      "publisher_is_author", "authorized_objects", "tags", "limit"}));
  // Entry 4 is publisher_is_author. Its default is true, so false has to be written out.
  EXPECT_EQ(tree->entries()[4].value, CborValue::boolean(false));
  EXPECT_EQ(read<Sample>(write(full)).value_or(Sample{}), full);
  // The fallback is the other record: if decoding fails, the comparison fails too and cannot pass
  // by matching the defaults.
  EXPECT_EQ(read<Sample>(write(defaults)).value_or(full), defaults);
}

TEST(RecordTest, EntryCountMatchesEveryCombinationOfPresentFields) {
  // Each bit of the mask makes one optional entry appear on top of the four that are always there.
  // Mask 5 (0101) sets the author name and the publisher flag, so 4 + 2 = 6 entries are expected.
  for (int mask = 0; mask < 16; ++mask) {
    Sample s;
    std::size_t expected = 4;
    // An empty name is still a present name: the entry is written for an optional that holds "".
    if (mask & 1) s.author_name = "";
    if (mask & 2) s.content_language = "en-US";
    if (mask & 4) s.publisher_is_author = false;
    if (mask & 8) s.authorized_objects.push_back(key_of(9));
    expected += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
    auto tree = to_cbor_value(s);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->entries().size(), expected) << mask;
    EXPECT_EQ(read<Sample>(write(s)).value_or(Sample{}), s) << mask;
  }
  // The default is left out only when it is exactly the two bytes "en".
  for (const char* language : {"EN", "en-GB", "e", "en "}) {
    Sample s;
    s.content_language = language;
    // Four fixed entries and the language. Case, region, a prefix and a trailing blank each count
    // as a different value.
    EXPECT_EQ(to_cbor_value(s)->entries().size(), 5u) << language;
  }
}

TEST(RecordTest, RestoresDefaultsAndAbsenceForMissingEntries) {
  const std::string version = text_item("version") + "01";
  // One entry, the version, is enough; the rest must come from the defaults, including limit = 10,
  // although a writer would put it in.
  auto minimal = read_hex<Sample>("a1" + version);
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(*minimal, Sample{});
  EXPECT_EQ(minimal->content_language, "en");
  EXPECT_TRUE(minimal->publisher_is_author);
  EXPECT_EQ(minimal->limit, 10u);

  // null and undefined read as absent for both optional rules.
  for (const char* absent : {"f6", "f7"}) {
    auto r = read_hex<Sample>("a3" + version + text_item("previous") + absent + text_item("author_name") + absent);
    ASSERT_TRUE(r) << absent;
    EXPECT_FALSE(r->previous);
    EXPECT_FALSE(r->author_name);
  }
  // Only null and undefined mean absent. The simple value false (f4) is a value of the wrong type
  // and is refused.
  EXPECT_EQ(error_of<Sample>("a2" + version + text_item("previous") + "f4"),
            "invalid type: boolean `false`, expected array");
  // The version has no default, so a map holding just the tags fails.
  EXPECT_EQ(error_of<Sample>("a1" + text_item("tags") + "80"), "missing field `version`");
}

// ---- the model record: a signed envelope ------------------------------------------------------

std::string envelope_hex(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The count is encoded as an integer and its first hex digit replaced: five entries give 05,
  // which becomes a5, a map of five.
  std::string out = hex_of(canonical_cbor(CborValue::unsigned_integer(entries.size())));
  out[0] = 'a';  // map head of the same count (below 24)
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}

const Bytes32 kSigner = key_of(40);
// The payload is a map of two entries, sequence 5 and title "T", and the signature below is a byte
// string (44) of four bytes. expected_envelope holds the same values and must change along with
// them.
const std::string kPayload = "a2" + text_item("sequence") + "05" + text_item("title") + text_item("T");
const std::string kSignature = "4401020304";

// Each side of an entry is already encoded, so a test can swap one key or one value by index: 0 is
// the version, 4 the signature.
std::vector<std::pair<std::string, std::string>> envelope_entries() {
  return {{text_item("version"), "01"},
          {text_item("kind"), text_item("offer")},
          {text_item("signer_public_key"), key_item(kSigner)},
          {text_item("payload"), kPayload},
          {text_item("signature"), kSignature}};
}

// The record that envelope_entries decodes to. It also serves as an element of the list in
// everything().
Envelope expected_envelope() {
  Envelope e;
  e.version = 1;
  e.kind = "offer";
  e.signer_public_key = kSigner;
  e.payload = {5, "T"};
  e.signature = {1, 2, 3, 4};
  return e;
}

TEST(RecordTest, ReadsEntriesInAnyOrderAndTolerantForms) {
  auto entries = envelope_entries();
  EXPECT_EQ(read_hex<Envelope>(envelope_hex(entries)).value_or(Envelope{}), expected_envelope());
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(read_hex<Envelope>(envelope_hex(entries)).value_or(Envelope{}), expected_envelope());

  // Replaces the key, the value or both of one entry; an empty text leaves that side alone.
  // with(0, "", "") is therefore the plain envelope, whose first two digits are the head a5. The
  // indefinite form cuts them off and puts bf in front and ff behind.
  const auto with = [](std::size_t index, std::string key, std::string value) {
    auto e = envelope_entries();
    if (!key.empty()) e[index].first = std::move(key);
    if (!value.empty()) e[index].second = std::move(value);
    return envelope_hex(e);
  };
  // A key as a byte string; a version in a long head or behind tag 55799; a signature as
  // an indefinite byte string or as an array of integers; the kind as chunks; the signer
  // key as a byte string; a map of indefinite length.
  const std::string forms[] = {
      with(1, "44" + hex_text("kind"), ""),
      with(0, "", "1801"),
      with(0, "", "d9d9f701"),
      with(4, "", "5f 4201 02 4203 04 ff"),
      with(4, "", "84 01 02 03 04"),
      with(1, "", "7f 626f66 63666572 ff"),
      with(2, "", "5820" + hex_of(kSigner)),
      "bf" + with(0, "", "").substr(2) + "ff",
  };
  // Every form must give the same record, so the form used in the input leaves no trace in the
  // result.
  for (const std::string& form : forms) {
    auto r = read_hex<Envelope>(form);
    ASSERT_TRUE(r) << form << " " << r.error().text();
    EXPECT_EQ(*r, expected_envelope()) << form;
  }
  // "Kind" is not "kind".
  EXPECT_EQ(error_of<Envelope>(with(1, text_item("Kind"), "")),
            "unknown field `Kind`, expected one of `version`, `kind`, `signer_public_key`, `payload`, `signature`");
  // Head 981f announces 31 elements, and the 62 zero digits are 31 integers of value 0: one
  // element short of an identifier.
  EXPECT_EQ(error_of<Envelope>(with(2, "", "981f" + std::string(62, '0'))),
            "invalid length 31, expected an array of length 32");
  // 65536 is the first value past u16 and is reported as out of range, not cut down to 0.
  EXPECT_EQ(error_of<Envelope>(with(0, "", "1a00010000")), "invalid value: integer `65536`, expected u16");
}

TEST(RecordTest, TolerantRecordsSkipUnknownKeysWithTheirValues) {
  const std::string body = text_item("sequence") + "07" + text_item("manifest_hash") + key_item(key_of(3));
  // The skipped value nests on purpose-sized pieces: a map whose first value is an indefinite
  // array around a pair (a tagged true and a chunked byte string), and whose second is a chunked
  // text. Each ff must close the right level, or the next key, sequence, is read from the wrong
  // place.
  const std::string unknown = text_item("zzz") + "a2 01 9f 82 c6 f5 5f 41 01 ff ff 02 7f 61 61 ff";
  auto r = read_hex<Tolerant>("a3" + unknown + body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sequence, 7u);
  EXPECT_EQ(r->manifest_hash, key_of(3));
  // A strict record refuses the same key before looking at its value.
  EXPECT_EQ(error_of<Range>("a1" + text_item("zzz") + "1c"), "unknown field `zzz`, expected `start` or `end`");
}

// ---- enumerations -----------------------------------------------------------------------------

TEST(RecordTest, UnitEnumerations) {
  EXPECT_EQ(hex_of(write(Capability::SignOffer)), text_item("SignOffer"));
  EXPECT_EQ(read_hex<Capability>(text_item("IssueAccess")).value_or(Capability::SignCatalog), Capability::IssueAccess);
  // Tag 6 (c6) before the name is passed over.
  EXPECT_EQ(read_hex<Capability>("c6" + text_item("SignChapter")).value_or(Capability::SignCatalog),
            Capability::SignChapter);
  // A one-entry map names the variant; its value is read and discarded, so a list of
  // them keeps its place.
  auto list = read_hex<std::vector<Capability>>("82 a1" + text_item("SignOffer") + "82 01 a1 00 00" +
                                                text_item("IssueAccess"));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Capability>{Capability::SignOffer, Capability::IssueAccess}));
  // Inside the map the name may be a byte string (49 is nine bytes). As a bare item the same byte
  // string is refused, as the check on 49 without a map below shows.
  EXPECT_EQ(read_hex<Capability>("a1 49" + hex_text("SignOffer") + "f6").value_or(Capability::SignCatalog),
            Capability::SignOffer);
  // The value is discarded but still decoded: f0, an unassigned simple value, makes the whole item
  // fail.
  EXPECT_EQ(error_of<Capability>("a1" + text_item("SignOffer") + "f0"),
            "invalid type: simple, expected known simple value");
  EXPECT_EQ(error_of<Capability>("49" + hex_text("SignOffer")), "invalid type: bytes, expected enum");
  EXPECT_EQ(error_of<Scheme>(text_item("Poseidon_v2")),
            "unknown variant `Poseidon_v2`, expected `legacy_sha256` or `poseidon_v2`");
  // Head 79 1001 is a text of 0x1001 = 4097 bytes, here all the letter f. It is refused by type,
  // before any comparison with the variant names.
  EXPECT_EQ(error_of<Capability>("79 1001" + std::string(2 * 4097, '6')), "invalid type: string, expected str or bytes");
}

// The chapter is listed twice so that the round trip shows a list keeping its repeats.
ComicBundle bundle() { return {key_of(1), {key_of(2), key_of(2)}}; }

TEST(RecordTest, StructVariantsRoundTripInTheirWrittenForm) {
  // Includes an empty chapter list and 4294967295, the largest unlock count that fits u32.
  const AccessProduct products[] = {bundle(), ComicBundle{key_of(5), {}}, MonthlySubscription{key_of(3), {key_of(4)}, 2592000},
                                    PrepaidBalance{key_of(6), {key_of(7), key_of(8)}, 4294967295u}};
  for (const AccessProduct& p : products) EXPECT_EQ(read<AccessProduct>(write(p)).value_or(AccessProduct{}), p);
  // A1, the name, then the field map in canonical order: comic_id (9 bytes) before
  // chapter_ids (12).
  EXPECT_EQ(hex_of(write(AccessProduct{ComicBundle{key_of(1), {key_of(2)}}})),
            "a1" + text_item("ComicBundle") + "a2" + text_item("comic_id") + key_item(key_of(1)) +
                text_item("chapter_ids") + "81" + key_item(key_of(2)));
  // The digits after a1 are the head of the name: 0x60 + 19 letters is 73, and 0x60 + 14 letters
  // is 6e below.
  EXPECT_EQ(hex_of(write(AccessProduct{MonthlySubscription{}})).substr(0, 4), "a173");
  EXPECT_EQ(hex_of(write(AccessProduct{PrepaidBalance{}})).substr(0, 4), "a16e");
}

TEST(RecordTest, StructVariantsReadTheirOtherForms) {
  const std::string name = text_item("ComicBundle");
  const std::string comic = text_item("comic_id") + key_item(key_of(1));
  const std::string chapters = text_item("chapter_ids") + "82" + key_item(key_of(2)) + key_item(key_of(2));
  const AccessProduct expected = bundle();
  // The array form has no field names, so its elements must stand in declaration order. The last
  // form is two items in a row, not one map; read still finds nothing left over, because the
  // variant takes the item after its name as content.
  const std::string forms[] = {
      "a1" + name + "a2" + chapters + comic,                                    // keys in another order
      "a1" + name + "a3" + comic + text_item("unlock_count") + "05" + chapters,  // an unknown key, skipped
      "a1" + name + "82" + key_item(key_of(1)) + "82" + key_item(key_of(2)) + key_item(key_of(2)),  // array
      "a1 4b" + hex_text("ComicBundle") + "a2" + comic + chapters,               // name as bytes
      "c6 a1" + name + "a2" + comic + chapters,                                  // tag before the product
      name + "a2" + comic + chapters,                                            // a bare name, content next
  };
  for (const std::string& form : forms) {
    auto r = read_hex<AccessProduct>(form);
    ASSERT_TRUE(r) << form << " " << r.error().text();
    EXPECT_EQ(*r, expected) << form;
  }
  // Elements behind the last field of the array form are read and discarded, so the
  // enclosing list reads on from the right place.
  auto list = read_hex<std::vector<AccessProduct>>("82 a1" + name + "84" + key_item(key_of(1)) + "80 a0 01" + "a1" +
                                                   name + "82" + key_item(key_of(1)) + "80");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);

  // A repeated field is an error in a struct variant, unlike a repeated key in a std::map field,
  // where the later value wins.
  EXPECT_EQ(error_of<AccessProduct>("a1" + name + "a2" + comic + comic), "duplicate field `comic_id`");
  EXPECT_EQ(error_of<AccessProduct>("a1" + text_item("PrepaidBalance") + "a2" + comic + chapters),
            "missing field `unlock_count`");
  // The third field is missing too, but the message names the first one in declaration order.
  EXPECT_EQ(error_of<AccessProduct>("a1" + text_item("MonthlySubscription") + "a1" + comic),
            "missing field `chapter_ids`");
  // Too few array elements is an error, while too many are accepted above.
  EXPECT_EQ(error_of<AccessProduct>("a1" + text_item("PrepaidBalance") + "81" + key_item(key_of(1))),
            "invalid length 1, expected struct variant AccessProduct::PrepaidBalance with 3 elements");
  EXPECT_EQ(error_of<AccessProduct>("a1" + text_item("comicbundle") + "a0"),
            "unknown variant `comicbundle`, expected one of `ComicBundle`, `MonthlySubscription`, `PrepaidBalance`");
  EXPECT_EQ(error_of<AccessProduct>("a1 00 a0"), "invalid type: integer `0`, expected str or bytes");
  // A variant needs a map of definite length; the indefinite map that a plain record accepts is
  // refused here.
  EXPECT_EQ(error_of<AccessProduct>("bf" + name + "a0 ff"), "invalid type: map, expected enum");
  EXPECT_EQ(error_of<AccessProduct>("80"), "invalid type: sequence, expected enum");
  // Ends just behind the key unlock_count, so each check below supplies only the number: 2^32 - 1
  // passes and 2^32 does not.
  const std::string prepaid = "a1" + text_item("PrepaidBalance") + "a3" + comic + text_item("chapter_ids") + "80" +
                              text_item("unlock_count");
  EXPECT_EQ(error_of<AccessProduct>(prepaid + "1a ffffffff"), "ok");
  EXPECT_EQ(error_of<AccessProduct>(prepaid + "1b 0000000100000000"),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(RecordTest, ListsReserveLittleAheadAndReadEveryElement) {
  // Head 99 carries a two-byte length, 0x9c40 = 40000, and each element is an array of 32 zeros
  // (9820 and 64 digits).
  std::string many = "99 9c40";  // 40,000 identifiers, more than the 32,768 reserved ahead
  for (int i = 0; i < 40000; ++i) many += "9820" + std::string(64, '0');
  auto r = read_hex<std::vector<Bytes32>>(many);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 40000u);
  // An empty byte string reads as an empty list. The fallback has one element, so a failed decode
  // cannot look like size 0.
  EXPECT_EQ(read_hex<std::vector<Bytes32>>("40").value_or(std::vector<Bytes32>{key_of(1)}).size(), 0u);
  EXPECT_EQ(read_hex<std::vector<Bytes32>>("9f" + key_item(key_of(1)) + "ff").value_or(std::vector<Bytes32>{}).size(),
            1u);
}

TEST(RecordTest, NewtypeAndUnitVariants) {
  const Response responses[] = {Chunk{{1, 2}}, KeyCapability{true}, Failure{"no"}, Busy{}};
  for (const Response& r : responses) EXPECT_EQ(read<Response>(write(r)).value_or(Response{}), r);
  // The content follows the name directly, with no field map in between: 420102 is the byte string
  // itself.
  EXPECT_EQ(hex_of(write(Response{Chunk{{1, 2}}})), "a1" + text_item("Chunk") + "420102");
  // A variant without content is the bare name, with no map around it.
  EXPECT_EQ(hex_of(write(Response{Busy{}})), text_item("Busy"));
  // The name in the bytes is "Error", while the C++ type is Failure. This input is also the
  // two-item form: a name, then its content.
  EXPECT_EQ(read_hex<Response>(text_item("Error") + text_item("late")).value_or(Response{}), Response{Failure{"late"}});
  EXPECT_EQ(read_hex<Response>("a1" + text_item("Busy") + "a0").value_or(Response{}), Response{Busy{}});
  // An integer is not taken as a truth value, even 0 or 1.
  EXPECT_EQ(error_of<Response>("a1" + text_item("KeyCapability") + "01"), "expected bool");
}

// ---- containers and every kind ----------------------------------------------------------------

Everything everything() {
  // The integers stand at the top of their types, so a field read or written one size too small
  // changes its value.
  Everything e;
  e.small = 255;
  e.medium = 65535;
  e.count = 4294967295u;
  e.large = UINT64_MAX;
  // 2^100 + 7 needs more than 64 bits; losing the upper half would leave just 7.
  e.amount_minor = (static_cast<UInt128>(1) << 100) + 7;
  e.flag = true;
  e.name = "name \u00e9";
  e.id = key_of(1);
  e.signature = Bytes(64, 0xab);
  e.vault = Bytes(300, 0x30);
  e.objects = {expected_envelope(), expected_envelope()};
  e.ports = {80, 443};
  e.heads = {{key_of(2), {1, key_of(3)}}, {key_of(4), {2, key_of(5)}}};
  // A null element and an empty text stand side by side and must stay different.
  e.notes = {"a", std::nullopt, ""};
  e.capabilities = {Capability::IssueAccess, Capability::SignCatalog};
  e.product = MonthlySubscription{key_of(6), {}, 60};
  e.response = Failure{"boom"};
  // A raw value with a negative key, a float and a tag, none of which the other fields contain.
  e.extra = map({{integer(-3), array({CborValue::floating(1.5), CborValue::tag(9, CborValue::null())})}});
  return e;
}

TEST(RecordTest, EveryKindRoundTrips) {
  const Everything e = everything();
  const Bytes bytes = write(e);
  auto back = read<Everything>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  // Writing again must give the same bytes, which also catches a difference that the comparison of
  // records would not see.
  EXPECT_EQ(write(*back), bytes);
}

// to_canonical_cbor writes records straight to bytes; the tree path (the record writer,
// then the canonical form, then the writer) must give the same bytes.
template <class T>
void expect_direct_matches_tree(const T& value) {
  // Stops the build for a type without a direct writer, so the comparison below cannot lose its
  // subject unnoticed.
  static_assert(DirectCodec<DefaultCodec<T>>);
  const Bytes via_tree = canonical_cbor(*to_cbor_value(value));
  detail::RopeSink sink;
  DefaultCodec<T>::write_canonical(sink, value);
  Bytes direct;
  sink.finish(direct);
  EXPECT_EQ(hex_of(direct), hex_of(via_tree));
  // Runs the same writer a second time into a sink that holds the expected bytes, where the first
  // run collected output.
  detail::CompareSink compare(via_tree);
  DefaultCodec<T>::write_canonical(compare, value);
  EXPECT_TRUE(compare.matched_all());
}

TEST(RecordTest, DirectCanonicalWriterMatchesTheTreePath) {
  expect_direct_matches_tree(everything());
  expect_direct_matches_tree(Everything{});
  expect_direct_matches_tree(expected_envelope());
  // Here bit 1 sets previous, which is written either way, so this covers null against an
  // identifier as well as entries that come and go. Mask 9 sets previous and the tags.
  for (int mask = 0; mask < 16; ++mask) {
    Sample s;
    if (mask & 1) s.previous = key_of(4);
    if (mask & 2) s.author_name = "n";
    if (mask & 4) s.publisher_is_author = false;
    if (mask & 8) s.tags = {"a", "b"};
    expect_direct_matches_tree(s);
  }
  // The variants sit in lists, so the direct writers for lists and for variant names and contents
  // run together.
  expect_direct_matches_tree(std::vector<Response>{Chunk{{1}}, KeyCapability{false}, Failure{"f"}, Busy{}});
  expect_direct_matches_tree(std::vector<AccessProduct>{bundle(), PrepaidBalance{key_of(3), {}, 7}});
  expect_direct_matches_tree(std::vector<Capability>{Capability::SignChapter});
}

TEST(RecordTest, MapsReplaceRepeatedKeysAndSetsHoldElementsOnce) {
  const std::string key = key_item(key_of(2));
  const std::string ref1 = "a2" + text_item("sequence") + "01" + text_item("manifest_hash") + key_item(key_of(3));
  const std::string ref2 = "a2" + text_item("sequence") + "02" + text_item("manifest_hash") + key_item(key_of(3));
  // Both entries have the same key, with sequence 1 and then 2. One entry is left and it holds 2.
  auto heads = read_hex<std::map<Bytes32, Tolerant>>("a2" + key + ref1 + key + ref2);
  ASSERT_TRUE(heads) << heads.error().text();
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ(heads->begin()->second.sequence, 2u);
  // Three elements, 80, 80 and 443, give a set of two; the repeat is no error.
  auto ports = read_hex<std::set<std::uint16_t>>("83 1850 1850 1901bb");
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (std::set<std::uint16_t>{80, 443}));
}

TEST(RecordTest, DescriptionsListFieldsInDeclarationAndCanonicalOrder) {
  std::vector<std::string_view> names;
  for_each_field<Envelope>([&](const auto& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string_view>{"version", "kind", "signer_public_key", "payload", "signature"}));
  std::vector<std::string_view> canonical;
  // The canonical order is kept as indices into names. Short names come first; payload and version
  // have equal length and are ordered by their letters.
  for (const auto i : kDescription<Envelope>.canonical) canonical.push_back(kDescription<Envelope>.names[i]);
  EXPECT_EQ(canonical, (std::vector<std::string_view>{"kind", "payload", "version", "signature", "signer_public_key"}));
  // The name comes from the description, not from the C++ type, which is Envelope.
  EXPECT_EQ(RecordCodec<Envelope>::expecting(), "struct SignedObject");
}

// A description can serve another form: a field whose type has no CBOR codec is fine as
// long as no CBOR entry point is used with the record.
struct Progress {
  double fraction = 0;
  std::string stage;
};
// The argument only selects the overload for Progress. The fields are listed in the order
// for_each_field visits them.
constexpr auto describe(For<Progress>) {
  return record<Progress>("Progress", UnknownKeys::Skip, field("fraction", &Progress::fraction),
                          field("stage", &Progress::stage));
}

TEST(RecordTest, DescriptionsDoNotRequireCborCodecsUntilUsed) {
  std::vector<std::string_view> names;
  for_each_field<Progress>([&](const auto& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string_view>{"fraction", "stage"}));
  // Asks for the codec of field 1, the string, and leaves field 0 alone, since a double has none.
  static_assert(std::is_same_v<detail::field_codec<std::tuple_element_t<1, decltype(kDescription<Progress>.fields)>>,
                               TextCodec>);
}

}  // namespace
}  // namespace ruded::records
