/*
 * Tests the rules for content descriptors, which tie a content root and blob ID to a size, a chunk
 * size and optional chunk hashes. Bounds checks come first, full validation adds a check on the
 * hash values, and verification compares real bytes with the descriptor. Chunk addresses are
 * computed from the size and chunk size alone, so they work without hashes. Errors are compared as
 * display text, which makes the wording part of what is tested.
 */
#include "native/data_plane/content_descriptor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/crypto/sha256.hpp"

namespace ruded::data_plane {
namespace {

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

// The arguments after the two IDs vary per test. The blob ID is filled(0x01), so a lone chunk hash
// of filled(1) equals it.
ContentDescriptor descriptor(std::uint64_t size, std::uint32_t chunk_size, std::vector<Bytes32> hashes = {}) {
  return {filled(0xaa), filled(0x01), size, chunk_size, std::move(hashes)};
}

// Flattens a result to one string, so that accepted and refused cases fit in the same table.
std::string failure(const Result<void>& result) { return result ? std::string("ok") : result.error().display(); }

TEST(ContentDescriptorTest, BoundsReportTheFirstBrokenRule) {
  struct Case {
    ContentDescriptor d;
    std::string want;
  };
  const std::string hashes = "invalid protocol object: content chunk hashes do not match the content size";
  // At 67,108,864 bytes, chunks of 4,096 make 16,384 and pass, while 4,095 rounds up to 16,389 and
  // is refused with the hash-count message. An empty hash list is accepted, but a list that is
  // present must have the right length: 12 bytes in chunks of 4 need three hashes, not two. The
  // descriptor with everything zero breaks several rules at once and must report the content root,
  // which fixes that check ahead of the blob ID and size checks.
  const Case cases[] = {
      {descriptor(67'108'864, 4'096), "ok"},
      {descriptor(67'108'864, 4'095), hashes},
      {descriptor(67'108'865, 1'048'576), "invalid protocol object: content size is outside the supported range"},
      {descriptor(0, 1), "invalid protocol object: content size is outside the supported range"},
      {descriptor(10, 1'048'577), "invalid protocol object: content chunk size is outside the supported range"},
      {descriptor(10, 0), "invalid protocol object: content chunk size is outside the supported range"},
      {descriptor(12, 4, {filled(1), filled(2)}), hashes},
      {{Bytes32{}, Bytes32{}, 0, 0, {}}, "invalid protocol object: content root must not be zero"},
      {{filled(1), Bytes32{}, 1, 1, {}}, "invalid protocol object: blob ID must not be zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(check_descriptor_bounds(c.d)), c.want) << c.d.size_bytes;
}

TEST(ContentDescriptorTest, AnAllZeroChunkHashPassesTheBoundsButNotValidation) {
  // Eight bytes in chunks of 4 need two hashes, so the count is right and only the zero value can
  // be objected to.
  const auto d = descriptor(8, 4, {filled(1), Bytes32{}});
  EXPECT_TRUE(check_descriptor_bounds(d));
  EXPECT_EQ(failure(validate_descriptor(d)),
            "invalid protocol object: content chunk hashes do not match the content size");
}

TEST(ContentDescriptorTest, SingleBlobDescriptorsCutAtOneMebibyte) {
  auto one = single_blob_descriptor(filled(0xaa), filled(1), 1'048'576);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->chunk_size, 1'048'576U);
  // Content that fits one chunk is the whole blob, so its chunk hash is the blob ID itself.
  EXPECT_EQ(one->chunk_hashes, std::vector<Bytes32>{filled(1)});

  auto two = single_blob_descriptor(filled(0xaa), filled(1), 1'048'577);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->chunk_size, 1'048'576U);
  // One byte more makes two chunks, whose hashes cannot be derived from the blob ID, so the list
  // is left empty.
  EXPECT_TRUE(two->chunk_hashes.empty());
  auto last = chunk_request_for_index(*two, 1);
  ASSERT_TRUE(last);
  // The second chunk runs from 1,048,576 to 1,048,577, clipped to the content size instead of a
  // full chunk.
  EXPECT_EQ(last->end - last->start, 1U);

  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{67'108'865}}) {
    EXPECT_EQ(single_blob_descriptor(filled(0xaa), filled(1), size).error().display(),
              "invalid protocol object: content size is outside the supported range");
  }
}

TEST(ContentDescriptorTest, ChunksAreHalfOpenRanges) {
  const auto d = descriptor(10, 4);
  const ChunkAddress want[] = {{0, 0, 4}, {1, 4, 8}, {2, 8, 10}};
  // The end is exclusive and the last range is cut to the size: index 2 would span 8 to 12 but
  // stops at 10. Index 3 would start at 12, past the content, and is an error.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(chunk_request_for_index(d, i).value(), want[i]);
  EXPECT_EQ(chunk_request_for_index(d, 3).error().display(),
            "invalid protocol object: content chunk index is out of range");
}

TEST(ContentDescriptorTest, VerifiesLengthsAndChunkDigests) {
  const Bytes blob = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // These slices follow the cuts of a 10-byte blob in chunks of 4: bytes 0 to 3, 4 to 7, then the
  // remaining two.
  const auto first = crypto::sha256(ByteView(blob).first(4));
  const auto second = crypto::sha256(ByteView(blob).subspan(4, 4));
  const auto third = crypto::sha256(ByteView(blob).subspan(8));
  const auto whole = crypto::sha256(blob);
  struct Case {
    ContentDescriptor d;
    Bytes bytes;
    std::string want;
  };
  const std::string mismatch = "ciphertext hash does not match its blob id";
  const Case cases[] = {
      {descriptor(10, 4, {first, second, third}), blob, "ok"},
      {descriptor(10, 4, {first, third, third}), blob, mismatch},
      {descriptor(10, 4), blob, "ok"},  // no hashes: lengths only
      {descriptor(10, 4, {first, second, third}), Bytes(blob.begin(), blob.end() - 1), mismatch},
      {descriptor(10, 4), Bytes(blob.begin(), blob.end() - 1), mismatch},
      // One hash that is not the blob ID: that chunk is hashed.
      {{filled(0xaa), filled(1), 10, 10, {whole}}, blob, "ok"},
      {{filled(0xaa), filled(1), 10, 10, {filled(2)}}, blob, mismatch},
      // The blob ID as the single hash: the caller checked it, nothing is hashed again.
      {{filled(0xaa), filled(1), 10, 10, {filled(1)}}, blob, "ok"},
  };
  // A wrong length and a wrong digest give the same error. With no hashes, or with the blob ID as
  // the single hash, a success says nothing about the content, so the caller must have checked the
  // blob against its ID beforehand.
  for (const Case& c : cases) EXPECT_EQ(failure(verify_descriptor_bytes(c.d, c.bytes)), c.want);
}

TEST(ContentDescriptorTest, EndpointIdsAreNeverZero) {
  EXPECT_EQ(endpoint_id_from_bytes(Bytes32{}).error().display(),
            "invalid protocol object: endpoint ID must not be zero");
  EXPECT_EQ(endpoint_id_from_bytes(filled(7))->bytes, filled(7));
}

}  // namespace
}  // namespace ruded::data_plane
