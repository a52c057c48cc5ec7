/*
 * Checks the CBOR writer against fixed byte strings and against its own decoder. Trees are built
 * by hand, written with canonical_cbor, and compared as hex; many are also decoded and written
 * again, which must give the same bytes. canonical_cbor sorts maps as it writes, while write_cbor
 * keeps the tree's order, so the two agree once canonicalize_cbor_value has sorted the tree.
 * is_canonical_encoding is tested as the matching check, with wrong, shorter and longer byte
 * strings as well as right ones.
 */
#include "native/records/cbor_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_test_support.hpp"

namespace ruded::records {
namespace {

using testing::array;
using testing::hex;
using testing::hex_of;
using testing::integer;
using testing::map;
using testing::text;
using testing::uint;

// The first value too large for a 64-bit head argument. The cast comes before the shift because
// shifting a 64-bit or narrower type by 64 is undefined.
constexpr Int128 kTwo64 = static_cast<Int128>(1) << 64;

// Decodes one item and requires that it uses up the whole input, so trailing bytes are a test
// failure. On an error the failure is recorded with the input's hex, and a default value is
// returned so the calling test can go on.
CborValue decode_tree(ByteView bytes) {
  RecordDecoder d(bytes);
  auto v = decode_cbor_value(d);
  EXPECT_TRUE(v.has_value()) << hex_of(bytes) << " " << (v ? "" : v.error().text());
  EXPECT_EQ(d.offset(), bytes.size()) << hex_of(bytes);
  return v.value_or(CborValue{});
}

// A tree and the lower-case hex of the bytes it must be written as. Two hex digits stand for one
// byte.
struct Vector {
  CborValue value;
  std::string_view encoding;
};

// RFC 8949 Appendix A: every example the nine kinds can hold (undefined and the other
// simple values have no kind of their own). All of them are canonical as they stand.
std::vector<Vector> rfc8949_vectors() {
  const auto f = [](double x) { return CborValue::floating(x); };
  std::vector<CborValue> one_to_25;
  // With 25 elements the count no longer fits in the array's head byte and is written 98 19. The
  // last two elements, 24 and 25, likewise need two bytes each.
  for (std::uint64_t i = 1; i <= 25; ++i) one_to_25.push_back(uint(i));
  // Negative integers are stored as -1 - n. For -2^64, n is 2^64 - 1 and still fits a 64-bit head;
  // for -2^64 - 1, n is 2^64 and the value has to become a bignum with tag 3.
  return {
      {uint(0), "00"},
      {uint(1), "01"},
      {uint(10), "0a"},
      {uint(23), "17"},
      {uint(24), "1818"},
      {uint(25), "1819"},
      {uint(100), "1864"},
      {uint(1000), "1903e8"},
      {uint(1000000), "1a000f4240"},
      {uint(1000000000000), "1b000000e8d4a51000"},
      {uint(18446744073709551615u), "1bffffffffffffffff"},
      {integer(kTwo64), "c249010000000000000000"},
      {integer(-kTwo64), "3bffffffffffffffff"},
      {integer(-kTwo64 - 1), "c349010000000000000000"},
      {integer(-1), "20"},
      {integer(-10), "29"},
      {integer(-100), "3863"},
      {integer(-1000), "3903e7"},
      {f(0.0), "f90000"},
      {f(-0.0), "f98000"},
      {f(1.0), "f93c00"},
      {f(1.1), "fb3ff199999999999a"},
      {f(1.5), "f93e00"},
      {f(65504.0), "f97bff"},
      {f(100000.0), "fa47c35000"},
      {f(3.4028234663852886e+38), "fa7f7fffff"},
      {f(1.0e+300), "fb7e37e43c8800759c"},
      {f(5.960464477539063e-8), "f90001"},
      {f(0.00006103515625), "f90400"},
      {f(-4.0), "f9c400"},
      {f(-4.1), "fbc010666666666666"},
      {f(std::numeric_limits<double>::infinity()), "f97c00"},
      {f(std::numeric_limits<double>::quiet_NaN()), "f97e00"},
      {f(-std::numeric_limits<double>::infinity()), "f9fc00"},
      {CborValue::boolean(false), "f4"},
      {CborValue::boolean(true), "f5"},
      {CborValue::null(), "f6"},
      {CborValue::tag(0, text("2013-03-21T20:04:00Z")), "c074323031332d30332d32315432303a30343a30305a"},
      {CborValue::tag(1, uint(1363896240)), "c11a514b67b0"},
      {CborValue::tag(1, f(1363896240.5)), "c1fb41d452d9ec200000"},
      {CborValue::tag(23, CborValue::bytes(hex("01020304"))), "d74401020304"},
      {CborValue::tag(24, CborValue::bytes(hex("6449455446"))), "d818456449455446"},
      {CborValue::tag(32, text("http://www.example.com")), "d82076687474703a2f2f7777772e6578616d706c652e636f6d"},
      {CborValue::bytes(Bytes{}), "40"},
      {CborValue::bytes(hex("01020304")), "4401020304"},
      {text(""), "60"},
      {text("a"), "6161"},
      {text("IETF"), "6449455446"},
      {text("\"\\"), "62225c"},
      {text("\u00fc"), "62c3bc"},
      {text("\u6c34"), "63e6b0b4"},
      {text("\U00010151"), "64f0908591"},
      {array({}), "80"},
      {array({uint(1), uint(2), uint(3)}), "83010203"},
      {array({uint(1), array({uint(2), uint(3)}), array({uint(4), uint(5)})}), "8301820203820405"},
      {CborValue::array(std::move(one_to_25)), "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {map({}), "a0"},
      {map({{uint(1), uint(2)}, {uint(3), uint(4)}}), "a201020304"},
      {map({{text("a"), uint(1)}, {text("b"), array({uint(2), uint(3)})}}), "a26161016162820203"},
      {array({text("a"), map({{text("b"), text("c")}})}), "826161a161626163"},
      {map({{text("a"), text("A")}, {text("b"), text("B")}, {text("c"), text("C")}, {text("d"), text("D")},
            {text("e"), text("E")}}),
       "a56161614161626142616361436164614461656145"},
  };
}

TEST(CborWriterTest, WritesRfc8949Vectors) {
  for (const auto& v : rfc8949_vectors()) {
    EXPECT_EQ(hex_of(canonical_cbor(v.value)), v.encoding);
    Bytes plain;
    // The plain writer does not sort, but it gives the same bytes here because the maps in the
    // table are already in canonical order.
    write_cbor(v.value, plain);
    EXPECT_EQ(hex_of(plain), v.encoding);
    // The size is computed from the tree without the encoded bytes, and must match them exactly.
    EXPECT_EQ(encoded_cbor_size(v.value), v.encoding.size() / 2) << v.encoding;
    EXPECT_TRUE(is_canonical_encoding(v.value, hex(v.encoding))) << v.encoding;
    // Read back, the tree re-encodes to the same bytes.
    EXPECT_EQ(hex_of(canonical_cbor(decode_tree(hex(v.encoding)))), v.encoding);
  }
}

TEST(CborWriterTest, ReadsRfc8949IndefiniteAndWideFormsAsTheirCanonicalValue) {
  // RFC 8949 Appendix A, the indefinite-length examples and the wide forms of the
  // special floats: each decodes to the value whose canonical bytes are on the right.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5f42010243030405ff", "450102030405"},
      {"7f657374726561646d696e67ff", "6973747265616d696e67"},
      {"9fff", "80"},
      {"9f018202039f0405ffff", "8301820203820405"},
      {"9f01820203820405ff", "8301820203820405"},
      {"83018202039f0405ff", "8301820203820405"},
      {"83019f0203ff820405", "8301820203820405"},
      {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
       "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {"bf61610161629f0203ffff", "a26161016162820203"},
      {"826161bf61626163ff", "826161a161626163"},
      {"bf6346756ef563416d7421ff", "a263416d74216346756ef5"},  // "Amt" sorts before "Fun"
      {"fa7f800000", "f97c00"},
      {"fa7fc00000", "f97e00"},
      {"faff800000", "f9fc00"},
      {"fb7ff0000000000000", "f97c00"},
      {"fb7ff8000000000000", "f97e00"},
      {"fbfff0000000000000", "f9fc00"},
  };
  for (const auto& [input, canonical] : cases) {
    const Bytes bytes = hex(input);
    const CborValue tree = decode_tree(bytes);
    EXPECT_EQ(hex_of(canonical_cbor(tree)), canonical) << input;
    // The tree holds the right value, but these bytes are not the ones the writer would produce
    // for it, so the check has to refuse them.
    EXPECT_FALSE(is_canonical_encoding(tree, bytes)) << input;
  }
}

// Keys are compared by the length of their encoding first and byte by byte when the lengths are
// equal. The length includes the head, so it is not always the length of the text.
TEST(CborWriterTest, SortsMapKeysLengthFirstThenBytewise) {
  // 10 (0a), -1 (20), 24 (18 18), "a" (61 61): the one-byte encodings first.
  const CborValue mixed = map({{text("a"), uint(1)}, {uint(24), uint(2)}, {integer(-1), uint(3)}, {uint(10), uint(4)}});
  EXPECT_EQ(hex_of(canonical_cbor(mixed)), "a40a04200318180261610" "1");
  // "b" (2 encoded bytes) before "aa" (3), though "aa" is smaller bytewise; RFC 8949's
  // bytewise order would put "aa" first.
  EXPECT_EQ(hex_of(canonical_cbor(map({{text("aa"), uint(1)}, {text("b"), uint(2)}}))), "a26162026261610" "1");
  // A name of 24 bytes or more has a two-byte head and sorts after every shorter name.
  const std::string long_name(24, 'a');
  // Six hex digits show the map head and the start of the first key: 77 is a text of 23 bytes and
  // 7a is 'z'. The 24-byte name begins with 78 18 and encodes to 26 bytes against 24, so it comes
  // second though 'a' is below 'z'.
  EXPECT_EQ(hex_of(canonical_cbor(map({{text(long_name), uint(1)}, {text(std::string(23, 'z')), uint(2)}}))).substr(0, 6),
            "a277" "7a");
  // The envelope's field order.
  const CborValue envelope = map({{text("version"), uint(1)},
                                  {text("kind"), uint(2)},
                                  {text("signer_public_key"), uint(3)},
                                  {text("payload"), uint(4)},
                                  {text("signature"), uint(5)}});
  // The encoded keys take 5 bytes for "kind", 8 each for "payload" and "version", 10 for
  // "signature" and 18 for "signer_public_key". The tie at 8 is settled by 'p' coming before 'v'.
  Bytes bytes = canonical_cbor(envelope);
  RecordDecoder d(bytes);
  auto back = decode_cbor_value(d);
  ASSERT_TRUE(back);
  std::vector<std::string_view> order;
  for (const auto& e : back->entries()) order.push_back(e.key.as_text());
  EXPECT_EQ(order, (std::vector<std::string_view>{"kind", "payload", "version", "signature", "signer_public_key"}));
}

// Duplicate keys are neither merged nor refused by the writer. They must keep their relative
// order, so the sort has to be stable; otherwise the same tree could be written in two ways.
TEST(CborWriterTest, KeepsEqualKeysInTheirOrder) {
  const CborValue m = map({{text("x"), uint(1)}, {text("b"), uint(0)}, {text("x"), uint(2)}});
  EXPECT_EQ(hex_of(canonical_cbor(m)), "a3616200617801617802");
  CborValue sorted = m;
  // Sorts the tree in place. The plain writer below then reveals the order now stored in it.
  ASSERT_TRUE(canonicalize_cbor_value(sorted));
  Bytes plain;
  write_cbor(sorted, plain);
  EXPECT_EQ(hex_of(plain), "a3616200617801617802");
}

// Sorting has to reach maps inside arrays, tags, map values and map keys, not just the outermost
// map.
TEST(CborWriterTest, SortsMapsAtEveryDepth) {
  const CborValue unsorted = map({{text("bb"), uint(0)}, {text("a"), uint(1)}});
  // The sorted form of the map above: a2, then 6161 01 for "a", then 626262 00 for "bb". The
  // longer cases are built around this piece.
  const std::string sorted = "a2616101626262" "00";
  EXPECT_EQ(hex_of(canonical_cbor(array({unsorted}))), "81" + sorted);
  EXPECT_EQ(hex_of(canonical_cbor(CborValue::tag(7, unsorted))), "c7" + sorted);
  EXPECT_EQ(hex_of(canonical_cbor(map({{text("k"), unsorted}}))), "a1616b" + sorted);
  // A map used as a key is sorted before its encoding is taken for the outer sort:
  // sorted, the key {"a":1,"bb":0} encodes longer than 0 and sorts after it.
  const CborValue outer = map({{unsorted, uint(9)}, {uint(0), uint(8)}});
  EXPECT_EQ(hex_of(canonical_cbor(outer)), "a20008" + sorted + "09");

  // canonicalize + plain write == canonical write, and the tree is then canonical.
  CborValue tree = map({{text("z"), array({unsorted, CborValue::tag(1, outer)})}, {uint(5), unsorted}});
  // Written before the tree is sorted in place, so this result comes from the writer's own sorting
  // and not from an order already present.
  const Bytes fused = canonical_cbor(tree);
  ASSERT_TRUE(canonicalize_cbor_value(tree));
  Bytes plain;
  write_cbor(tree, plain);
  EXPECT_EQ(plain, fused);
  EXPECT_TRUE(is_canonical_encoding(tree, fused));
}

// Walks both sides of the points where an integer stops fitting a 64-bit head, and the two ends of
// the 128-bit range. The minimum and maximum share the same 16 bytes, since -1 - n with n = 2^127
// - 1 is -2^127; just the tag differs.
TEST(CborWriterTest, WritesIntegersAtTheBignumBoundaries) {
  const std::pair<Int128, std::string_view> cases[] = {
      {kTwo64 - 1, "1bffffffffffffffff"},
      {kTwo64, "c249010000000000000000"},
      {-kTwo64, "3bffffffffffffffff"},
      {-kTwo64 - 1, "c349010000000000000000"},
      {std::numeric_limits<Int128>::max(), "c2507fffffffffffffffffffffffffffffff"},
      {std::numeric_limits<Int128>::min(), "c3507fffffffffffffffffffffffffffffff"},
  };
  for (const auto& [value, encoding] : cases) EXPECT_EQ(hex_of(canonical_cbor(integer(value))), encoding);
  // Amounts beyond the signed range are tags over bytes.
  EXPECT_EQ(hex_of(canonical_cbor(amount_value(~static_cast<UInt128>(0)))), "c250ffffffffffffffffffffffffffffffff");
  // An amount that fits in 64 bits is written as a plain integer, so the bignum form is reserved
  // for larger ones.
  EXPECT_EQ(hex_of(canonical_cbor(amount_value(static_cast<UInt128>(kTwo64) - 1))), "1bffffffffffffffff");
}

// A float is written as half, single or double, whichever is the narrowest that gives back the
// same value. The cases sit at the edges where one width stops being exact.
TEST(CborWriterTest, WritesFloatsInTheNarrowestExactWidth) {
  // Builds a double from its bit pattern, which is the way to get NaNs with a chosen payload.
  const auto bits = [](std::uint64_t b) { return CborValue::floating(std::bit_cast<double>(b)); };
  // A double has 52 fraction bits and a single 23, so the lowest 29 must be zero for a NaN to fit
  // a single. 0x20000000 is bit 29, which becomes the single's lowest bit and gives 7fc00001; a
  // payload in bit 0 would be lost and stays a double.
  const std::pair<CborValue, std::string_view> cases[] = {
      {CborValue::floating(0.1), "fb3fb999999999999a"},
      {CborValue::floating(0x1p-24), "f90001"},          // smallest half subnormal
      {CborValue::floating(0x1p-25), "fa33000000"},      // below it: single
      {CborValue::floating(0x1p-149), "fa00000001"},     // smallest single subnormal
      {CborValue::floating(0x1p-150), "fb3690000000000000"},
      {CborValue::floating(65520.0), "fa477ff000"},      // rounds to infinity in half
      {CborValue::floating(32768.0), "f97800"},
      {CborValue::floating(-0x1.ffcp15), "f9fbff"},
      {bits(0x7ff8000000000001), "fb7ff8000000000001"},  // payload below single's bits
      {bits(0x7ff8000020000000), "fa7fc00001"},          // payload fits single
      {bits(0x7ff4000000000000), "fb7ff4000000000000"},  // signalling NaN stays wide
      {bits(0xfff8000000000000), "f9fe00"},
  };
  for (const auto& [value, encoding] : cases) {
    EXPECT_EQ(hex_of(canonical_cbor(value)), encoding);
    // The round trip is compared as bytes because NaN is not equal to itself. It also shows that
    // reading keeps a NaN's sign and payload.
    EXPECT_EQ(hex_of(canonical_cbor(decode_tree(hex(encoding)))), encoding);
  }
}

TEST(CborWriterTest, WritesThirtyTwoByteValuesAsArraysOfIntegers) {
  Bytes32 zero{};
  Bytes32 high;
  high.fill(0xff);
  const Bytes a = canonical_cbor(CborValue::byte_array(zero));
  // Two bytes of head and one for each of the 32 zeros. With 0xff each element takes two bytes,
  // which gives the 66 below.
  EXPECT_EQ(a.size(), 34u);
  EXPECT_EQ(hex_of(a), "9820" + std::string(64, '0'));
  const Bytes b = canonical_cbor(CborValue::byte_array(high));
  EXPECT_EQ(b.size(), 66u);
  std::string expected = "9820";
  for (int i = 0; i < 32; ++i) expected += "18ff";
  EXPECT_EQ(hex_of(b), expected);
}

// A packed array keeps its elements as raw bytes instead of one node each. That must not be
// visible from outside: equality, encoding, size and element access have to match an array built
// from integer nodes.
TEST(CborWriterTest, PackedArraysBehaveAsArraysOfIntegerNodes) {
  Bytes bytes(100);
  // The products pass 255 and wrap, so the data mixes values below and above 24. Element 3 is 21.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  CborValue packed = CborValue::byte_array(bytes);
  std::vector<CborValue> nodes;
  for (const std::uint8_t b : bytes) nodes.push_back(uint(b));
  const CborValue unpacked = CborValue::array(std::move(nodes));
  EXPECT_EQ(packed, unpacked);
  EXPECT_EQ(canonical_cbor(packed), canonical_cbor(unpacked));
  EXPECT_EQ(packed.array_size(), 100u);
  EXPECT_EQ(packed.array_element(3), uint(21));

  // Appending keeps the packed form while the element is a byte, and unpacks otherwise.
  CborValue grown = CborValue::array({});
  // The array starts empty and is given 0 to 39, each of which fits a byte, so it is still packed
  // afterwards.
  for (int i = 0; i < 40; ++i) grown.push_back(uint(static_cast<std::uint64_t>(i)));
  EXPECT_TRUE(grown.packed_bytes().has_value());
  grown.push_back(text("x"));
  // A text cannot be held as a byte, so the array must convert itself to nodes. The checks after
  // this confirm that the earlier elements survive the change and the new one comes last.
  EXPECT_FALSE(grown.packed_bytes().has_value());
  EXPECT_EQ(grown.array_size(), 41u);
  EXPECT_EQ(grown.array_element(39), uint(39));
  EXPECT_EQ(grown.array_element(40), text("x"));
}

// The byte rule of a packed array written out by hand: the head, then each byte below 24
// alone and every other byte after 0x18.
Bytes byte_elements_by_hand(ByteView bytes) {
  // Borrows the head of an unsigned integer whose value is the element count. For 100 bytes that
  // is 18 64, and setting the top bit turns it into 98 64, an array head of the same size.
  Bytes out = canonical_cbor(CborValue::unsigned_integer(bytes.size()));
  out[0] = static_cast<std::uint8_t>(out[0] | 0x80);  // major type 0 -> 4, same argument
  for (const std::uint8_t b : bytes) {
    if (b >= 24) out.push_back(0x18);
    out.push_back(b);
  }
  return out;
}

TEST(CborWriterTest, PackedArraysOfEveryLengthAndMixOfWidthsWriteAndCompareByteByByte) {
  // A fixed seed makes the random pattern repeat from run to run, so a failure can be reproduced.
  std::mt19937 rng(5);
  // Each pattern maps an index to a byte. Below 24 an element takes one byte and from 24 on it
  // takes two, so the patterns cover uniform widths, alternating widths and 0x18 as data, which
  // looks like its own prefix.
  const std::vector<std::function<std::uint8_t(std::size_t)>> patterns = {
      [](std::size_t i) { return static_cast<std::uint8_t>(i % 24); },         // all one byte
      [](std::size_t i) { return static_cast<std::uint8_t>(24 + i % 232); },   // all two bytes
      [](std::size_t i) { return static_cast<std::uint8_t>(i % 2 ? 23 : 24); },  // the boundary
      [](std::size_t) { return std::uint8_t{0x18}; },                          // the prefix byte itself
      [](std::size_t i) { return static_cast<std::uint8_t>(i % 3 ? 0xff : 0); },
      [&](std::size_t) { return static_cast<std::uint8_t>(rng()); },
  };
  // The lengths cover the points where the array head grows, at 24 and at 256, and the neighbours
  // of 8, 16, 32, 48 and 64.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u,
                              100u, 255u, 256u, 257u, 1000u}) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      Bytes bytes(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = patterns[p](i);
      const Bytes expected = byte_elements_by_hand(bytes);
      const CborValue packed = CborValue::byte_array(bytes);
      SCOPED_TRACE("length " + std::to_string(n) + ", pattern " + std::to_string(p));
      EXPECT_EQ(hex_of(canonical_cbor(packed)), hex_of(expected));
      EXPECT_TRUE(is_canonical_encoding(packed, expected));
      EXPECT_EQ(decode_tree(expected), packed);
      // An empty array has no element to change, and n - 1 would wrap around.
      if (n == 0) continue;
      // A change in any one element, or a missing last byte, is seen by the comparison.
      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        Bytes other = bytes;
        // Flipping the lowest bit never moves a byte across the limit of 24: 23 becomes 22 and 24
        // becomes 25. The encoded length stays the same, so the check has to notice the value
        // itself.
        other[at] = static_cast<std::uint8_t>(other[at] ^ 0x01);
        EXPECT_FALSE(is_canonical_encoding(CborValue::byte_array(other), expected)) << at;
      }
      EXPECT_FALSE(is_canonical_encoding(packed, ByteView(expected).first(expected.size() - 1)));
    }
  }
}

// Texts of different lengths, the empty one included, must survive storing, copying and a round
// trip through the encoding.
TEST(CborWriterTest, TextsOfEveryLengthRoundTrip) {
  for (const std::size_t n : {0u, 1u, 15u, 16u, 31u, 32u, 33u, 1000u}) {
    const std::string s(n, 'q');
    const CborValue v = text(s);
    EXPECT_EQ(v.as_text(), s);
    const CborValue copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(decode_tree(canonical_cbor(v)).as_text(), s);
    // A value made by static_text must compare equal to one made by text with the same content.
    EXPECT_EQ(CborValue::static_text("static"), text("static"));
  }
}

// After a wipe the tree can still be walked, but its texts, bytes, packed arrays and integers read
// as zero. Map keys are covered as well as values.
TEST(CborWriterTest, WipesEveryPayload) {
  CborValue tree = map({{text("secret"), CborValue::bytes(hex("deadbeef"))},
                        {text("long"), text(std::string(64, 's'))},
                        {text("key"), CborValue::byte_array(hex("0102"))},
                        {uint(7), CborValue::tag(9, integer(-5))}});
  wipe_cbor_value(tree);
  for (const CborEntry& e : tree.entries()) {
    for (const CborValue* v : {&e.key, &e.value}) {
      switch (v->kind()) {
        case CborValue::Kind::Text:
          for (const char c : v->as_text()) EXPECT_EQ(c, '\0');
          break;
        case CborValue::Kind::Bytes:
          for (const std::uint8_t b : v->as_bytes()) EXPECT_EQ(b, 0);
          break;
        case CborValue::Kind::Array: {
          // Dereferenced without a test because the one array in this tree was built from bytes
          // and therefore has the packed form. An array of nodes added to the tree above would
          // need its own handling here.
          const ByteView packed = *v->packed_bytes();
          for (const std::uint8_t b : packed) EXPECT_EQ(b, 0);
          break;
        }
        case CborValue::Kind::Integer: EXPECT_EQ(v->as_integer(), 0); break;
        // The wipe has to go through the tag to the integer inside it.
        case CborValue::Kind::Tag: EXPECT_EQ(v->tag_value().as_integer(), 0); break;
        default: break;
      }
    }
  }
}

// Writing must leave the tree usable for a second, identical write, even though its maps are out
// of order at two levels.
TEST(CborWriterTest, EncodingTwiceGivesTheSameBytes) {
  CborValue tree = map({{text("b"), array({map({{text("y"), uint(1)}, {text("x"), uint(2)}})})}, {text("a"), uint(3)}});
  const Bytes first = canonical_cbor(tree);
  EXPECT_EQ(canonical_cbor(tree), first);
  // A strict prefix of the right bytes is refused, and so is the right encoding with one more byte
  // after it.
  EXPECT_FALSE(is_canonical_encoding(tree, Bytes(first.begin(), first.end() - 1)));
  Bytes longer = first;
  longer.push_back(0);
  EXPECT_FALSE(is_canonical_encoding(tree, longer));
}

}  // namespace
}  // namespace ruded::records
