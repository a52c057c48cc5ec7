/*
 * Feeds CBOR bytes, mostly written as hex, through RecordDecoder and compares the outcome with
 * exact expected text or values. Each Reader hides one typed decode call behind a common status,
 * and run() turns that status into "ok" or the rendered error, so very different decoders can
 * share one table. Later tests place valid and broken UTF-8 at each offset of a text, probe the
 * nesting budget from both sides, and read the same value from several encodings. A decoder works
 * over a view of its input, so the bytes have to stay alive for as long as it is used.
 */
#include "native/records/cbor_decoder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "native/records/cbor_writer.hpp"
#include "native/records/record.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/test_records.hpp"

namespace ruded::records {
namespace cbor_decoder_test {

using testing::hex;
using Reader = std::function<DecodeStatus(RecordDecoder&)>;

// Builds a Reader for a type that has a DefaultCodec. The decoded value is local to the call and
// dropped, so such a reader reports success or the error, not what was read.
template <class T>
Reader reads() {
  // Captures nothing, so the returned Reader can be stored in a table and run later. Each call
  // starts from a fresh value-initialized T.
  return [](RecordDecoder& d) -> DecodeStatus {
    T value{};
    return DefaultCodec<T>::decode(d, value);
  };
}
// Adapts a free function that returns a value or an error to the Reader signature. On success the
// value is discarded; on failure the error is moved into a DecodeStatus with its text unchanged.
template <class F>
Reader reads_with(F f) {
  // Holds f by copy because the Reader outlives this call.
  return [f](RecordDecoder& d) -> DecodeStatus {
    auto r = f(d);
    // The early return keeps the error path apart from the empty status below, which stands for
    // success.
    if (!r) return decode_failure(std::move(r.error()));
    return {};
  };
}

// Runs a reader once over a fresh decoder, so offsets in the error text count from the start of
// input. Bytes left over after a successful read are not checked here; a test that cares must look
// at the decoder's offset() or remaining() itself.
std::string run(const Reader& reader, ByteView input) {
  RecordDecoder d(input);
  auto s = reader(d);
  return s ? "ok" : s.error().text();
}
// The Bytes made by hex() is a temporary that lives until the full expression ends, which is after
// the inner run() has returned, so the view stays valid throughout the decode.
std::string run(const Reader& reader, std::string_view hex_input) { return run(reader, hex(hex_input)); }

// The full text expected when input ends too early. It is a raw string because the message
// contains quotes of its own.
const std::string kIo = R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
// Wraps a message as an error without an offset. The message is inserted as it stands, with no
// escaping, so a caller whose message holds quotes must pass them already escaped, as the row with
// the text "abc" does.
std::string semantic(std::string_view message) { return "Semantic(None, \"" + std::string(message) + "\")"; }

// One table row: a label printed on a mismatch, the reader to run, the hex input and the complete
// expected text. The input is an owned string because some rows build theirs by concatenation,
// while the label can stay a view of a literal.
struct Case {
  std::string_view what;
  Reader reader;
  std::string input;
  std::string expected;
};

// Every message template of the decoder with an input that produces it.
TEST(CborDecoderTest, ErrorTemplates) {
  using testing::AccessProduct;
  using testing::Capability;
  using testing::Empty;
  using testing::Envelope;
  using testing::Range;
  using testing::Sample;
  using testing::Scheme;
  using testing::Single;
  using testing::Tolerant;
  // The integer readers differ in their upper bound. 65536 is refused by the u16 reader and
  // 4294967296 by the u32 reader, and the message names the width that was asked for.
  const Reader u64 = reads_with(decode_cbor_u64);
  const Reader u32 = reads_with(decode_cbor_u32);
  const Reader u16 = reads_with(decode_cbor_u16);
  const Reader u8 = reads_with(decode_cbor_u8);
  // Reads a text. For 7f 6161 4162 ff the error offset is 3: the indefinite head is byte 0, the
  // chunk "a" takes bytes 1 and 2, and the byte-string chunk that does not belong starts at 3.
  const Reader text = reads_with(decode_cbor_text);
  const Reader bytes = reads_with(decode_cbor_byte_buf);
  // Reads a 32-byte value, which the wire may carry as a byte string or as an array of small
  // integers. That is why it has length errors for both forms and a range error for an element of
  // 256.
  const Reader key = reads_with(decode_cbor_key);
  const Reader boolean = reads_with(decode_cbor_bool);
  const Reader ident = reads_with(decode_cbor_identifier);
  // Skipping yields no value, only a status, so it needs no reads_with. It still validates what it
  // passes over: a stray break or an unassigned simple value is an error even though nothing is
  // kept.
  const Reader skip = [](RecordDecoder& d) { return skip_cbor_value(d); };
  const Reader value = reads_with(decode_cbor_value);
  // A record that expects a map. Given any other item it must name what it found, so it also
  // serves as the probe for the wording of each item kind.
  const Reader envelope = reads<Envelope>();
  // One row declares 2^63 elements and supplies two. The expected result is the plain end-of-input
  // error, so the declared count must not be trusted for allocating memory before the elements
  // have been read.
  const Reader keys = reads<std::vector<Bytes32>>();
  const Reader texts = reads<std::vector<std::string>>();
  const Reader records = reads<std::vector<Tolerant>>();
  // Missing fields are reported in declaration order, not in the order of the input. A map lacking
  // several fields, or holding none, therefore gives this same text as long as `version` is among
  // those missing.
  const std::string kMissingVersion = semantic("missing field `version`");

  // Offsets in the expected texts can be counted by hand. In the boolean-inside-a-record row the
  // map head is 1 byte, the first key 8, its value 1, and the second key 1 + 19, so the value
  // begins at 30, where its tag c6 stands. Syntax errors instead point at the head itself: c61e
  // gives 1, not 0. The most negative head, 3b with eight ff bytes, means -1 - (2^64 - 1), which
  // is -18446744073709551616 and does not fit a signed 64-bit integer.
  const std::vector<Case> cases = {
      // The input error.
      {"empty input", envelope, "", kIo},
      {"a map head and nothing", envelope, "a1", kIo},
      {"inside a head's argument", u64, "1901", kIo},
      {"inside a string", text, "6261", kIo},
      {"a definite map with fewer entries than it declares", envelope, "a2 6776657273696f6e 01", kIo},
      {"a list declaring 2^63 elements that ends after two", keys,
       "9b8000000000000000 5820" + std::string(64, '0') + "5820" + std::string(64, '0'), kIo},
      // Syntax errors carry the offset of the head.
      {"reserved additional information 28", u64, "1c", "Syntax(0)"},
      {"reserved additional information 30 after a tag", u64, "c61e", "Syntax(1)"},
      {"indefinite unsigned integer", u64, "1f", "Syntax(0)"},
      {"indefinite negative integer", u64, "3f", "Syntax(0)"},
      {"indefinite tag", u64, "df", "Syntax(0)"},
      {"invalid UTF-8 in a text", text, "62c328", "Syntax(0)"},
      {"invalid UTF-8 in a text behind a tag", text, "c662c328", "Syntax(1)"},
      {"invalid UTF-8 in a text key", envelope, "a1 62c328 01", "Syntax(1)"},
      {"a byte-string chunk in an indefinite text", text, "7f 6161 4162 ff", "Syntax(3)"},
      {"a UTF-8 sequence split across two chunks", text, "7f 61c3 61bc ff", "Syntax(1)"},
      {"an integer among byte-string chunks", bytes, "5f 4101 01 ff", "Syntax(3)"},
      // Item words, each met where a map was expected.
      {"false", envelope, "f4", semantic("invalid type: boolean `false`, expected map")},
      {"true", envelope, "f5", semantic("invalid type: boolean `true`, expected map")},
      {"unsigned", envelope, "07", semantic("invalid type: integer `7`, expected map")},
      {"negative", envelope, "27", semantic("invalid type: integer `-8`, expected map")},
      {"most negative", envelope, "3bffffffffffffffff",
       semantic("invalid type: integer `-18446744073709551616`, expected map")},
      {"float", envelope, "f93e00", semantic("invalid type: floating point `1.5`, expected map")},
      {"whole float", envelope, "f93c00", semantic("invalid type: floating point `1.0`, expected map")},
      {"large float", envelope, "fa7f7fffff",
       semantic("invalid type: floating point `340282346638528860000000000000000000000.0`, expected map")},
      {"NaN", envelope, "f97e00", semantic("invalid type: floating point `NaN`, expected map")},
      {"infinity", envelope, "f97c00", semantic("invalid type: floating point `inf`, expected map")},
      {"minus infinity", envelope, "f9fc00", semantic("invalid type: floating point `-inf`, expected map")},
      {"bytes", envelope, "40", semantic("invalid type: bytes, expected map")},
      {"text", envelope, "60", semantic("invalid type: string, expected map")},
      {"array", envelope, "80", semantic("invalid type: sequence, expected map")},
      {"null", envelope, "f6", semantic("invalid type: null, expected map")},
      {"undefined", envelope, "f7", semantic("invalid type: undefined, expected map")},
      {"other simple value", envelope, "f0", semantic("invalid type: simple, expected map")},
      {"two-byte simple value", envelope, "f863", semantic("invalid type: simple, expected map")},
      {"break", envelope, "ff", semantic("invalid type: break, expected map")},
      {"map, where a text is expected", text, "a0", semantic("invalid type: map, expected string")},
      {"tag, where a bignum's bytes are expected", u64, "c2c640", semantic("invalid type: tag, expected bytes")},
      // Each reader's expectation.
      {"key given as an integer", envelope, "a1 01 01", semantic("invalid type: integer `1`, expected str or bytes")},
      {"key of indefinite length", envelope, "a1 7f6176ff 01", semantic("invalid type: string, expected str or bytes")},
      {"byte-string key of 4097 bytes", ident, "59 1001", semantic("invalid type: bytes, expected str or bytes")},
      {"text field given an integer", text, "01", semantic("invalid type: integer `1`, expected string")},
      {"byte-string field given a map", bytes, "a0", semantic("invalid type: map, expected byte buffer")},
      {"32-byte field given false", key, "f4", semantic("invalid type: boolean `false`, expected array")},
      {"integer field given a text", u64, "6161", semantic("invalid type: string, expected integer")},
      {"integer field given a float", u64, "f93c00", semantic("invalid type: floating point `1.0`, expected integer")},
      {"bignum over a text", u64, "c26161", semantic("invalid type: string, expected bytes")},
      {"enumeration given an integer", reads<Capability>(), "00", semantic("invalid type: integer `0`, expected enum")},
      {"enumeration given a two-entry map", reads<AccessProduct>(), "a2 6161 00 6162 00",
       semantic("invalid type: map, expected enum")},
      {"list given a map", keys, "a0", semantic("invalid type: map, expected array")},
      {"map given a list", reads<std::map<Bytes32, Tolerant>>(), "80", semantic("invalid type: sequence, expected map")},
      {"skipped simple value", skip, "f0", semantic("invalid type: simple, expected known simple value")},
      {"skipped break", skip, "ff", semantic("invalid type: break, expected non-break")},
      {"break inside a definite array", skip, "82 01 ff", semantic("invalid type: break, expected non-break")},
      // Fields.
      {"missing field", envelope, "a0", kMissingVersion},
      {"missing fields report the first declared",
       envelope, "a3 646b696e64 6161 677061796c6f6164 a2 6873657175656e6365 01 657469746c65 60 697369676e6174757265 40",
       kMissingVersion},
      {"duplicate field, the second value not read", envelope, "a2 646b696e64 6161 646b696e64 1c",
       semantic("duplicate field `kind`")},
      {"unknown field, three or more names", envelope, "a1 644b696e64 01",
       semantic("unknown field `Kind`, expected one of `version`, `kind`, `signer_public_key`, `payload`, `signature`")},
      {"unknown field, two names", reads<Range>(), "a1 6473746570 01",
       semantic("unknown field `step`, expected `start` or `end`")},
      {"unknown field, one name", reads<Single>(), "a1 6173 01", semantic("unknown field `s`, expected `secret`")},
      {"unknown field, no names", reads<Empty>(), "a1 6173 01", semantic("unknown field `s`, there are no fields")},
      {"unknown byte-string key shown lossily", reads<Single>(), "a1 43 61ff62 01",
       semantic("unknown field `a\xEF\xBF\xBD" "b`, expected `secret`")},
      {"unknown key with quotes, backslash and a newline", reads<Single>(), "a1 64 22 5c 0a 01 01",
       "Semantic(None, \"unknown field `\\\"\\\\\\n\\u{1}`, expected `secret`\")"},
      {"unknown variant, three or more names", reads<Capability>(), "65 5369676e58",
       semantic("unknown variant `SignX`, expected one of `SignCatalog`, `SignChapter`, `SignOffer`, `IssueAccess`")},
      {"unknown variant, two names", reads<Scheme>(), "63 736861",
       semantic("unknown variant `sha`, expected `legacy_sha256` or `poseidon_v2`")},
      // Integers.
      {"negative for an unsigned field", u64, "20", semantic("unexpected negative integer")},
      {"negative bignum for an unsigned field", u64, "c3 41 01", semantic("unexpected negative integer")},
      {"2^64 for a 64-bit field", u64, "c2 49 010000000000000000", semantic("integer too large")},
      {"17 significant bytes", u64, "c2 51 0100000000000000000000000000000000", semantic("bigint too large")},
      {"above u16", u16, "1a00010000", semantic("invalid value: integer `65536`, expected u16")},
      {"above u32", u32, "1b0000000100000000", semantic("invalid value: integer `4294967296`, expected u32")},
      {"above u8", u8, "190100", semantic("invalid value: integer `256`, expected u8")},
      {"byte of 256 in a 32-byte value", key, "9820 190100", semantic("invalid value: integer `256`, expected u8")},
      {"bignum negative beyond 128 bits while skipping", skip, "c3 50 80000000000000000000000000000000",
       semantic("integer too large")},
      // Lengths.
      {"31 elements for a 32-byte value", key, "981f" + std::string(62, '0'),
       semantic("invalid length 31, expected an array of length 32")},
      {"33 elements for a 32-byte value", key, "9821" + std::string(66, '0'),
       semantic("invalid length 33, expected an array of length 32")},
      {"33 elements, indefinite", key, "9f" + std::string(66, '0') + "ff",
       semantic("invalid length 33, expected an array of length 32")},
      {"40 bytes for a 32-byte value", key, "5828" + std::string(80, '0'),
       semantic("invalid length 40, expected an array of length 32")},
      {"a struct variant's array holds a bad first field", reads<AccessProduct>(), "a1 6e507265706169644261 6c616e6365 81 40",
       semantic("invalid length 0, expected an array of length 32")},
      {"a struct variant's array is short", reads<AccessProduct>(),
       "a1 734d6f6e74686c79537562736372697074696f6e 82 9820" + std::string(64, '0') + "80",
       semantic("invalid length 2, expected struct variant AccessProduct::MonthlySubscription with 3 elements")},
      {"a struct variant's content is a text", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 63616263",
       semantic("invalid type: string \\\"abc\\\", expected struct variant AccessProduct::ComicBundle")},
      {"a struct variant's content is behind a tag", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 c6a0",
       semantic("invalid type: enum, expected struct variant AccessProduct::ComicBundle")},
      {"a struct variant's content is a small bignum", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 c24105",
       semantic("invalid type: integer `5`, expected struct variant AccessProduct::ComicBundle")},
      {"a struct variant's content is null", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 f6",
       semantic("invalid type: Option value, expected struct variant AccessProduct::ComicBundle")},
      {"a struct variant's content is bytes", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 4101",
       semantic("invalid type: byte array, expected struct variant AccessProduct::ComicBundle")},
      {"a struct variant's content is a simple value", reads<AccessProduct>(), "a1 6b436f6d696342756e646c65 f0",
       semantic("invalid type: simple, expected known simple value")},
      // Lists given as byte strings.
      {"list of 32-byte values as bytes", keys, "4107", semantic("invalid type: integer `7`, expected an array of length 32")},
      {"list of texts as bytes", texts, "4107", semantic("invalid type: integer `7`, expected a string")},
      {"list of records as bytes", records, "4107", semantic("invalid type: integer `7`, expected struct ManifestRef")},
      {"list of u16 as bytes", reads<std::vector<std::uint16_t>>(), "420102", "ok"},
      // Booleans carry the offset where the item begins, tags in front included.
      {"boolean given an integer", boolean, "01", "Semantic(Some(0), \"expected bool\")"},
      {"boolean given null behind tags", boolean, "c6c7f6", "Semantic(Some(0), \"expected bool\")"},
      {"boolean inside a record", reads<Sample>(), "a2 6776657273696f6e 01 73 7075626c69736865725f69735f617574686f72 c601",
       "Semantic(Some(30), \"expected bool\")"},
      // Optional values: a tag in front of null is not null.
      {"tag in front of null in an optional 32-byte field", reads<Sample>(),
       "a2 6776657273696f6e 01 6870726576696f7573 c6f6", semantic("invalid type: null, expected array")},
  };
  // Uses EXPECT, not ASSERT, so one mismatch does not hide the rows after it; the label tells
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(run(c.reader, c.input), c.expected) << c.what;
}

// Texts are checked for UTF-8 at every position, not only in their first bytes: a valid or
// broken sequence placed at each offset of ASCII texts of several lengths.
TEST(CborDecoderTest, ChecksTextsForUtf8AtEveryPosition) {
  // A byte sequence to splice into an ASCII text, and whether the result is still well-formed
  // UTF-8.
  struct Insert {
    std::string_view bytes;
    bool valid;
  };
  // The valid entries are two, three and four bytes long. The broken ones are a byte that UTF-8
  // never uses, a lead byte without its continuation, an overlong form of NUL, an encoded
  // surrogate, and a continuation byte with no lead.
  const Insert inserts[] = {{"\xc3\xa9", true},      {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
                            {"\xff", false},          {"\xc3", false},         {"\xc0\x80", false},
                            {"\xed\xa0\x80", false}, {"\x80", false}};
  // The lengths sit below, at and above 8 and 16, with 0 for the sequence on its own. A check that
  // handles several bytes at a time would have to get both its blocks and its remainder right to
  // pass.
  for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u}) {
    // The bound is inclusive so that the sequence is also placed after the last character. There a
    // lone lead byte is cut off by the end of the text instead of being followed by an 'a'.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const Insert& insert : inserts) {
        std::string s(length, 'a');
        s.insert(at, insert.bytes);
        // The writer encodes the broken texts without complaint, with a head that states the right
        // length. The bad bytes are thus the sole fault in the input. The buffer is a named local
        // because the decoder reads from it.
        const Bytes input = canonical_cbor(CborValue::text(s));
        RecordDecoder d(input);
        auto v = decode_cbor_value(d);
        SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
        if (insert.valid) {
          // ASSERT stops here on an error, since the next line dereferences the result.
          ASSERT_TRUE(v.has_value()) << v.error().text();
          EXPECT_EQ(v->as_text(), s);
        } else {
          ASSERT_FALSE(v.has_value());
          // The offset is that of the text's head, so it stays 0 wherever the broken sequence was
          // placed.
          EXPECT_EQ(v.error().text(), "Syntax(0)");
        }
      }
    }
  }
}

// Builds errors directly, without a decoder, and pins down how each kind is rendered, including
// the difference between an absent offset (None) and a known one (Some).
TEST(CborDecoderTest, RendersEveryErrorKind) {
  EXPECT_EQ(CborDecodeError::io().text(), kIo);
  EXPECT_EQ(CborDecodeError::syntax(17).text(), "Syntax(17)");
  EXPECT_EQ(CborDecodeError::semantic("missing field `kind`").text(), "Semantic(None, \"missing field `kind`\")");
  EXPECT_EQ(CborDecodeError::semantic("expected bool", 4).text(), "Semantic(Some(4), \"expected bool\")");
  EXPECT_EQ(CborDecodeError::recursion_limit_exceeded().text(), "RecursionLimitExceeded");
  EXPECT_EQ(CborDecodeError::semantic(std::string("tab\there\r\0end\x7f", 14)).text(),
            "Semantic(None, \"tab\\there\\r\\0end\\u{7f}\")");
}

// Returns the hex of arrays nested depth levels deep: depth - 1 one-element heads around an empty
// array. A depth of 3 gives 818180. The innermost array counts as a level, and a depth of 0 gives
// the same result as 1.
std::string nested_arrays(std::size_t depth) {
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += "81";
  return out + "80";
}

// A tolerant record {"x": <value>}: the record takes the first level.
std::string tolerant_with(std::string_view value) { return "a1 6178 " + std::string(value); }

// Checks the limit at its exact edge: 256 open containers are accepted and the 257th is refused,
// both when a tree is built and when the item is skipped.
TEST(CborDecoderTest, NestingBudgetIs256) {
  const Reader value = reads_with(decode_cbor_value);
  const Reader skip = [](RecordDecoder& d) { return skip_cbor_value(d); };
  // The inputs for this reader hold just the key "x", so even a complete read ends in a
  // missing-field error. Here that error is the sign that the nested value was passed over within
  // the budget.
  const Reader tolerant = reads<testing::Tolerant>();
  EXPECT_EQ(run(value, nested_arrays(256)), "ok");
  EXPECT_EQ(run(value, nested_arrays(257)), "RecursionLimitExceeded");
  EXPECT_EQ(run(skip, nested_arrays(256)), "ok");
  EXPECT_EQ(run(skip, nested_arrays(257)), "RecursionLimitExceeded");
  // Inside a record, its own map is the first level: 255 more are read, 256 are not.
  EXPECT_EQ(run(tolerant, tolerant_with(nested_arrays(255))), semantic("missing field `sequence`"));
  // The record's map and 256 arrays make 257 levels. The limit error has to win over the missing
  // field, because it arises while the value is still being read.
  EXPECT_EQ(run(tolerant, tolerant_with(nested_arrays(256))), "RecursionLimitExceeded");
  EXPECT_EQ(run(tolerant, tolerant_with(nested_arrays(200))), semantic("missing field `sequence`"));
  EXPECT_EQ(run(tolerant, tolerant_with(nested_arrays(300))), "RecursionLimitExceeded");
  // Maps count like arrays.
  std::string maps;
  // Each a1 00 opens a one-entry map with key 0 and leaves its value open for the next piece, so
  // the maps nest; the caller's closing 00 fills the innermost value.
  for (int i = 0; i < 256; ++i) maps += "a1 00";
  EXPECT_EQ(run(skip, maps + "00"), "ok");
  // One more map around the 256 brings the depth to 257.
  EXPECT_EQ(run(skip, "a100" + maps + "00"), "RecursionLimitExceeded");
}

// Separates the two ways of treating tags. Readers that drop them must do so without using up the
// nesting budget, while a value tree stores them as nodes.
TEST(CborDecoderTest, TagsTakeNoLevelAndLongChainsAreDropped) {
  const Reader skip = [](RecordDecoder& d) { return skip_cbor_value(d); };
  // 100,000 tags in front of an item: dropped in a loop, no level and no stack taken.
  std::string chain;
  // Each c6 is a complete one-byte tag head, so the chain is 100,000 tags and the item that
  // follows it is the first one with content.
  for (int i = 0; i < 100000; ++i) chain += "c6";
  EXPECT_EQ(run(skip, chain + "01"), "ok");
  EXPECT_EQ(run(reads_with(decode_cbor_u64), chain + "01"), "ok");
  // Tags in front of a record's map are dropped as well. The empty map behind them is reached,
  // which shows as its first missing field.
  EXPECT_EQ(run(reads<testing::Envelope>(), chain + "a0"), semantic("missing field `version`"));
  // 256 arrays, each behind a tag, are still within the budget.
  std::string tagged;
  // 255 tagged arrays plus the final 80 make 256 arrays. If each tag counted too, the depth would
  // be 511 and the skip would fail.
  for (int i = 1; i < 256; ++i) tagged += "c681";
  EXPECT_EQ(run(skip, tagged + "80"), "ok");
  // A value tree keeps its tags, so there each one takes a level.
  EXPECT_EQ(run(reads_with(decode_cbor_value), chain + "01"), "RecursionLimitExceeded");
}

// Checks that the field readers accept encodings the canonical writer does not produce, and that
// each form gives the same value as the canonical one.
TEST(CborDecoderTest, ReadsTolerantFormsOfEachField) {
  const auto u64 = [](std::string_view h) {
    const Bytes bytes = hex(h);
    RecordDecoder d(bytes);
    // The fallback 12345 differs from each expected number below, so a decode error shows up as a
    // mismatch.
    return decode_cbor_u64(d).value_or(12345);
  };
  EXPECT_EQ(u64("1801"), 1u);                         // longer head than needed
  EXPECT_EQ(u64("d9d9f7 01"), 1u);                    // behind the self-described tag
  EXPECT_EQ(u64("c2 43 000005"), 5u);                 // bignum with leading zeros
  EXPECT_EQ(u64("c2 5f 4100 4105 ff"), 5u);           // bignum over an indefinite byte string
  EXPECT_EQ(u64("1bffffffffffffffff"), UINT64_MAX);

  // Chunks are joined in order across the nesting: "ab" from the outer string, then "c" and "d"
  // from the inner one. The two closing ff bytes end the inner and the outer string in turn.
  const Bytes nested = hex("7f 626162 7f 6163 6164 ff ff");  // nested indefinite chunks
  RecordDecoder text_decoder(nested);
  EXPECT_EQ(decode_cbor_text(text_decoder).value_or("?"), "abcd");

  // The bytes 0 to 63, filled by a lambda called on the spot so the array can be const. Both
  // encodings below must decode to this content.
  const std::array<std::uint8_t, 64> expected = [] {
    std::array<std::uint8_t, 64> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  // An indefinite byte string of two chunks. The head 5820 announces 0x20 = 32 bytes, so the loops
  // supply bytes 0 to 31 and then 32 to 63 before the closing ff.
  std::string two_chunks = "5f 5820";
  for (int i = 0; i < 32; ++i) two_chunks += testing::hex_of(Bytes{static_cast<std::uint8_t>(i)});
  two_chunks += "5820";
  for (int i = 32; i < 64; ++i) two_chunks += testing::hex_of(Bytes{static_cast<std::uint8_t>(i)});
  two_chunks += "ff";
  const Bytes two_chunk_bytes = hex(two_chunks);
  RecordDecoder chunks(two_chunk_bytes);
  EXPECT_EQ(decode_cbor_byte_buf(chunks).value_or(Bytes{}), Bytes(expected.begin(), expected.end()));
  // The same 64 bytes as an array of integers: 98 says that a one-byte count follows, and 0x40 is
  // 64.
  std::string as_array = "9840";
  for (int i = 0; i < 64; ++i) {
    // Values below 24 fit in the head byte itself, so 23 is written 17. From 24 on a prefix is
    // needed, and 24 becomes 1818.
    as_array += i < 24 ? testing::hex_of(Bytes{static_cast<std::uint8_t>(i)})
                       : "18" + testing::hex_of(Bytes{static_cast<std::uint8_t>(i)});
  }
  const Bytes array_bytes = hex(as_array);
  RecordDecoder array_decoder(array_bytes);
  EXPECT_EQ(decode_cbor_byte_buf(array_decoder).value_or(Bytes{}), Bytes(expected.begin(), expected.end()));

  // A 32-byte value as a byte string, as an array, and as an indefinite array.
  Bytes32 key{};
  // The values run from 200 to 231, since i stays below 32 and the modulus never wraps. Each is
  // above 23, which is why the array forms below can put 18 before each one without a test.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(200 + i % 50);
  // The definite form states its count of 32 up front (0x20); the indefinite form states none and
  // must be closed with ff after the loop.
  std::string array_form = "9820", indefinite_form = "9f";
  for (const std::uint8_t b : key) {
    array_form += "18" + testing::hex_of(Bytes{b});
    indefinite_form += "18" + testing::hex_of(Bytes{b});
  }
  indefinite_form += "ff";
  // The last form puts a tag before the array, which the reader must drop.
  for (const std::string& form : {"5820" + testing::hex_of(key), array_form, indefinite_form, "c6" + array_form}) {
    const Bytes bytes = hex(form);
    RecordDecoder d(bytes);
    // The fallback is an all-zero array, which differs from the key, so a failed decode cannot
    // pass the comparison.
    EXPECT_EQ(decode_cbor_key(d).value_or(Bytes32{}), key) << form;
    // Nothing may be left over. For the indefinite form this means that the closing ff has been
    // consumed and not just noticed.
    EXPECT_EQ(d.remaining(), 0u);
  }
}

// Covers the one-head pushback: a caller may pull a head, look at it and give it back for another
// reader to consume.
TEST(CborDecoderTest, PushedBackHeadIsReadAgainAndNotCounted) {
  const Bytes bytes = hex("1903e8 01");
  RecordDecoder d(bytes);
  auto h = d.pull();
  ASSERT_TRUE(h);
  // The head 19 03 e8 takes three bytes: the initial byte and a two-byte argument, 0x03e8 = 1000.
  EXPECT_EQ(d.offset(), 3u);
  // After the push the offset goes back to where the head began, so an error raised at this point
  // would still name the right position.
  d.push(*h);
  EXPECT_EQ(d.offset(), 0u);
  EXPECT_EQ(decode_cbor_u64(d).value_or(0), 1000u);
  // Reading the returned head moves the offset to 3 again, not to 6. The next read then starts at
  // the following item, the 01.
  EXPECT_EQ(d.offset(), 3u);
  EXPECT_EQ(decode_cbor_u64(d).value_or(0), 1u);
}

}  // namespace cbor_decoder_test
}  // namespace ruded::records
