/*
 * Checks the encoding and decoding of data requests and responses against CBOR bytes put together
 * by hand, so that an error shared by encoder and decoder can't hide. Small helpers append keys
 * and ids, and two builders use them for the example requests. The refusal test then alters those
 * same bytes to get payloads that differ from the accepted form in one respect. The remaining
 * tests cover the length prefix of frames, the separate path for chunk frames and the size budget
 * for responses.
 */
#include "native/data_plane/transport/data_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::data_plane {
namespace data_protocol_test {

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

void append_text(Bytes& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}
// Adding the length to 0x60 gives a valid text head only up to 23 bytes. The longest key here,
// key_commitment, has 14.
void append_key(Bytes& out, std::string_view key) {
  out.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
  append_text(out, key);
}
// 0x98 0x20 opens an array of 32 items. Integers from 24 up need a 0x18 prefix, so an id of 0x01
// takes 34 bytes and one of 0xaa takes 66.
void append_id(Bytes& out, std::uint8_t byte) {
  out.push_back(0x98);
  out.push_back(0x20);
  for (int i = 0; i < 32; ++i) {
    if (byte >= 24) out.push_back(0x18);
    out.push_back(byte);
  }
}

// The worked examples of the protocol's format note, built byte by byte.
Bytes probe_key_example() {
  Bytes out{0xa1};
  append_key(out, "ProbeKey");
  out.push_back(0xa2);
  append_key(out, "chapter_id");
  append_id(out, 0x01);
  append_key(out, "key_commitment");
  append_id(out, 0x02);
  return out;
}

// With long_size_head the value 1000 gets a four-byte integer head instead of the two-byte one.
// The number is the same but not in its shortest form, which the decoder has to refuse.
Bytes fetch_chunk_example(bool long_size_head = false) {
  Bytes out{0xa1};
  append_key(out, "FetchChunk");
  // The four keys follow in canonical order, shorter ones first and equal lengths by their bytes:
  // blob_id, request, size_bytes, content_root.
  out.push_back(0xa4);
  append_key(out, "blob_id");
  append_id(out, 0x01);
  append_key(out, "request");
  out.push_back(0xa2);
  append_key(out, "index");
  out.push_back(0x00);
  append_key(out, "range");
  out.push_back(0xa2);
  append_key(out, "end");
  out.insert(out.end(), {0x19, 0x03, 0xe8});
  append_key(out, "start");
  out.push_back(0x00);
  append_key(out, "size_bytes");
  if (long_size_head) {
    out.insert(out.end(), {0x1a, 0x00, 0x00, 0x03, 0xe8});
  } else {
    out.insert(out.end(), {0x19, 0x03, 0xe8});
  }
  append_key(out, "content_root");
  append_id(out, 0xaa);
  return out;
}

records::FetchChunk fetch_chunk_value() { return {filled(0xaa), filled(0x01), 1000, {0, {0, 1000}}}; }

TEST(DataProtocolTest, EncodesTheExamplesByteForByte) {
  const Bytes probe = probe_key_example();
  ASSERT_EQ(probe.size(), 105U);
  EXPECT_EQ(encode_data_request(Request{records::ProbeKey{filled(1), filled(2)}}).value(), probe);
  const Bytes framed = frame(probe).value();
  // The frame prefix is the payload length as four big-endian bytes; 0x69 is 105.
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x00, 0x00, 0x00, 0x69}));

  const Bytes fetch = fetch_chunk_example();
  ASSERT_EQ(fetch.size(), 185U);
  EXPECT_EQ(encode_data_request(Request{fetch_chunk_value()}).value(), fetch);

  // The capability is carried as a bare boolean, 0xf4 for false, without an inner map of fields.
  Bytes key_false{0xa1};
  append_key(key_false, "KeyCapability");
  key_false.push_back(0xf4);
  ASSERT_EQ(key_false.size(), 16U);
  EXPECT_EQ(encode_data_response(DataResponse{records::KeyCapability{false}}).value(), key_false);

  // 0x65 heads the five letters of the tag and 0x43 a byte string of three, so chunk data isn't
  // sent as an integer array the way ids are.
  const Bytes chunk{0xa1, 0x65, 'C', 'h', 'u', 'n', 'k', 0x43, 'a', 'b', 'c'};
  EXPECT_EQ(encode_data_response(DataResponse{records::ChunkBytes{{'a', 'b', 'c'}}}).value(), chunk);
}

TEST(DataProtocolTest, DecodesTheExamples) {
  EXPECT_EQ(decode_data_request(probe_key_example()).value(), Request{(records::ProbeKey{filled(1), filled(2)})});
  EXPECT_EQ(decode_data_request(fetch_chunk_example()).value(), Request{fetch_chunk_value()});
}

TEST(DataProtocolTest, RefusesEveryOtherEncoding) {
  struct Case {
    const char* name;
    Bytes payload;
    // Only the start of the message is compared, as the rest may hold details of the decoding step
    // that failed.
    std::string want_prefix;
  };
  Bytes trailing = fetch_chunk_example();
  trailing.push_back(0x00);
  // Fields in declaration order: content_root first.
  Bytes declared{0xa1};
  append_key(declared, "FetchChunk");
  declared.push_back(0xa4);
  append_key(declared, "content_root");
  append_id(declared, 0xaa);
  const Bytes canonical = fetch_chunk_example();
  const std::size_t body = 1 + 11 + 1;  // map(1), "FetchChunk", map(4)
  // The last entry of the message: 13 bytes of key, 2 of array head and 32 items of 2 bytes, 79 in
  // all.
  const std::size_t root_entry = 13 + 2 + 64;
  // Copies everything between the outer heads and the last entry, so the payload has the same
  // fields and length as the canonical one and differs only in order.
  declared.insert(declared.end(), canonical.begin() + body, canonical.end() - root_entry);
  // An id as a byte string.
  Bytes byte_string_id{0xa1};
  append_key(byte_string_id, "ProbeKey");
  byte_string_id.push_back(0xa2);
  append_key(byte_string_id, "chapter_id");
  byte_string_id.insert(byte_string_id.end(), {0x58, 0x20});
  byte_string_id.insert(byte_string_id.end(), 32, 0x01);
  append_key(byte_string_id, "key_commitment");
  append_id(byte_string_id, 0x02);
  // An extra field.
  Bytes extra = probe_key_example();
  // Byte 10 is the head of the inner map, after one byte of outer map and nine of key. Raising its
  // count from 2 to 3 keeps the CBOR well formed, so the unknown field is the reason for the
  // refusal.
  extra[10] = 0xa3;
  append_key(extra, "x");
  extra.push_back(0x00);
  // index 2^32.
  Bytes wide_index = fetch_chunk_example();
  const Bytes index_key{0x65, 'i', 'n', 'd', 'e', 'x', 0x00};
  auto at = std::search(wide_index.begin(), wide_index.end(), index_key.begin(), index_key.end());
  // Skips the key head and its five letters to reach the value byte.
  const std::size_t index_at = static_cast<std::size_t>(at - wide_index.begin()) + 6;
  // 0x1b announces an eight-byte integer, and the bytes inserted after it spell 2^32 big-endian,
  // one more than 32 bits can hold.
  wide_index[index_at] = 0x1b;
  wide_index.insert(wide_index.begin() + static_cast<std::ptrdiff_t>(index_at) + 1, {0, 0, 0, 1, 0, 0, 0, 0});

  const Case cases[] = {
      {"trailing byte", trailing, "invalid protocol object: non-canonical CBOR"},
      {"long size head", fetch_chunk_example(true), "invalid protocol object: non-canonical CBOR"},
      {"declaration order", declared, "invalid protocol object: non-canonical CBOR"},
      {"byte-string id", byte_string_id, "invalid protocol object: "},
      {"extra field", extra, "invalid protocol object: CBOR decoding: "},
      {"index 2^32", wide_index, "invalid protocol object: CBOR decoding: "},
      {"empty", {}, "invalid protocol object: CBOR decoding: "},
  };
  for (const Case& c : cases) {
    auto decoded = decode_data_request(c.payload);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().display().rfind(c.want_prefix, 0), 0U) << c.name << ": " << decoded.error().display();
  }
}

TEST(DataProtocolTest, RequestFrameLengthsAreBounded) {
  for (std::uint32_t length : {1U, 65'536U}) EXPECT_TRUE(check_request_frame_length(length)) << length;
  for (std::uint32_t length : {0U, 65'537U}) EXPECT_FALSE(check_request_frame_length(length)) << length;
  const std::array<std::uint8_t, 4> header{0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(frame_length(header), 65'536U);
}

TEST(DataProtocolTest, ChunkFramesMatchTheEncoder) {
  // The sizes sit on both sides of the points where the CBOR length head grows, at 24, 256 and
  // 65,536, and add the empty chunk and a full 1 MiB.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{23}, std::size_t{24}, std::size_t{255},
                           std::size_t{256}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{1'048'576}}) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto payload = encode_data_response(DataResponse{records::ChunkBytes{bytes}}).value();
    // chunk_response_frame has to give the same bytes as encoding and then framing, or receivers
    // would see two forms of one response.
    EXPECT_EQ(chunk_response_frame(bytes), frame(payload).value()) << size;
  }
}

TEST(DataProtocolTest, ResponseBudgets) {
  // Only the range changes while size_bytes stays at 1000, so the budgets below follow from the
  // range alone.
  auto fetch = [](std::uint64_t start, std::uint64_t end) {
    auto f = fetch_chunk_value();
    f.request.range = {start, end};
    return Request{f};
  };
  EXPECT_EQ(chunk_range_budget(Request{records::ProbeKey{}}).value(), 1'024U);
  // The length of the range plus 1,024: 1,048,576 + 1,024 = 1,049,600.
  EXPECT_EQ(chunk_range_budget(fetch(0, 1'048'576)).value(), 1'049'600U);
  // An empty range, a reversed one and one that is a byte over 1 MiB are refused rather than given
  // a budget.
  for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{5, 5}, {6, 5}, {0, 1'048'577}}) {
    EXPECT_FALSE(chunk_range_budget(fetch(start, end))) << start << ".." << end;
  }
}

}  // namespace data_protocol_test
}  // namespace ruded::data_plane
