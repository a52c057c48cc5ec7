/*
 * Checks content descriptors, builds them for single blobs, maps a chunk index to its byte range
 * and compares received bytes with a descriptor. Bounds are checked before chunk arithmetic or
 * hash comparison, and verify_descriptor_bytes runs the full validation itself.
 * chunk_request_for_index does not, so it guards its own division and additions.
 */
#include "native/data_plane/content_descriptor.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/records/manifests.hpp"

namespace ruded::data_plane {

namespace {

constexpr std::string_view kHashesMismatch = "content chunk hashes do not match the content size";

// Rounds up without adding to size_bytes, so it cannot overflow: 2,500,000 bytes in chunks of
// 1,048,576 give 2 + 1 = 3. chunk_size must not be zero.
std::uint64_t chunk_count(const ContentDescriptor& d) {
  return d.size_bytes / d.chunk_size + (d.size_bytes % d.chunk_size != 0 ? 1 : 0);
}

}  // namespace

Result<void> check_identifier(const Bytes32& id, std::string_view name) {
  if (is_all_zero(id)) return fail_protocol(std::string(name) + " must not be zero");
  return {};
}

Result<void> check_descriptor_bounds(const ContentDescriptor& d) {
  if (auto ok = check_identifier(d.content_root, "content root"); !ok) return ok;
  if (auto ok = check_identifier(d.blob_id, "blob ID"); !ok) return ok;
  if (d.size_bytes < 1 || d.size_bytes > kMaxContentSize) {
    return fail_protocol("content size is outside the supported range");
  }
  if (d.chunk_size < 1 || d.chunk_size > kMaxChunkSize) {
    return fail_protocol("content chunk size is outside the supported range");
  }
  // Safe to divide only after the chunk size check above. The count limit also rules out tiny
  // chunks: 1,048,576 bytes in chunks of 64 make exactly 16,384, while chunks of 63 make 16,645
  // and are refused.
  const std::uint64_t count = chunk_count(d);
  if (count > kMaxChunks) return fail_protocol(std::string(kHashesMismatch));
  // An empty hash list is accepted and means that no chunk digests are known.
  if (!d.chunk_hashes.empty() && d.chunk_hashes.size() != count) return fail_protocol(std::string(kHashesMismatch));
  return {};
}

Result<void> validate_descriptor(const ContentDescriptor& d) {
  if (auto ok = check_descriptor_bounds(d); !ok) return ok;
  if (std::ranges::any_of(d.chunk_hashes, is_all_zero)) {
    return fail_protocol(std::string(kHashesMismatch));
  }
  return {};
}

Result<ContentDescriptor> single_blob_descriptor(const Bytes32& content_root, const Bytes32& blob_id,
                                                 std::uint64_t size_bytes) {
  ContentDescriptor d;
  d.content_root = content_root;
  d.blob_id = blob_id;
  d.size_bytes = size_bytes;
  // A size of 0 gives chunk size 0 here, and validate_descriptor below refuses it by its size
  // before anything divides.
  d.chunk_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size_bytes, kMaxChunkSize));
  // With a single chunk, the chunk is the whole blob, so the blob ID serves as its hash. A larger
  // blob gets an empty list.
  if (size_bytes <= kMaxChunkSize) d.chunk_hashes.push_back(blob_id);
  if (auto ok = validate_descriptor(d); !ok) return std::unexpected(std::move(ok.error()));
  return d;
}

Result<ContentDescriptor> page_blob_descriptor(const Bytes32& content_root, const records::PageBlobDescriptor& page) {
  return single_blob_descriptor(content_root, page.blob_id, page.ciphertext_size);
}

Result<ChunkAddress> chunk_request_for_index(const ContentDescriptor& d, std::uint64_t index) {
  // The zero test must stay first, because chunk_count divides by chunk_size.
  if (d.chunk_size == 0 || index >= chunk_count(d)) return fail_protocol("content chunk index is out of range");
  if (index > std::numeric_limits<std::uint64_t>::max() / d.chunk_size) {
    return fail_protocol("content chunk offset overflows");
  }
  const std::uint64_t start = index * d.chunk_size;
  // Capping the step at the room left keeps start + chunk_size from wrapping when start is close
  // to 2^64. In the usual case, index 2 of 2,500,000 bytes in 1 MiB chunks gives start 2,097,152
  // and end 2,500,000.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
  const std::uint64_t end = std::min(start + std::min<std::uint64_t>(d.chunk_size, room), d.size_bytes);
  if (start >= end) return fail_protocol("content byte range must be non-empty and ordered");
  if (index > std::numeric_limits<std::uint32_t>::max()) return fail_protocol("content has too many chunks");
  return ChunkAddress{static_cast<std::uint32_t>(index), start, end};
}

// A wrong length or digest yields the hash mismatch error, while a broken descriptor yields a
// protocol error. Without listed hashes, only the length is compared.
Result<void> verify_descriptor_bytes(const ContentDescriptor& d, ByteView bytes) {
  if (auto ok = validate_descriptor(d); !ok) return ok;
  if (bytes.size() != d.size_bytes) return std::unexpected(NativeError::ciphertext_hash_mismatch());
  if (d.chunk_hashes.size() == 1 && d.chunk_hashes.front() == d.blob_id && bytes.size() <= d.chunk_size) return {};
  std::uint64_t index = 0;
  // Validation has ensured chunk_size is at least 1, so the offset moves forward on each pass.
  for (std::size_t offset = 0; offset < bytes.size(); offset += d.chunk_size, ++index) {
    if (index == (std::uint64_t{1} << 32)) return fail_protocol("content has too many chunks");
    auto chunk = chunk_request_for_index(d, index);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const auto piece = bytes.subspan(offset, std::min<std::size_t>(d.chunk_size, bytes.size() - offset));
    if (piece.size() != chunk->end - chunk->start) return std::unexpected(NativeError::ciphertext_hash_mismatch());
    if (index < d.chunk_hashes.size() && crypto::sha256(piece) != d.chunk_hashes[index]) {
      return std::unexpected(NativeError::ciphertext_hash_mismatch());
    }
  }
  return {};
}

Result<EndpointId> endpoint_id_from_bytes(const Bytes32& bytes) {
  if (auto ok = check_identifier(bytes, "endpoint ID"); !ok) return std::unexpected(std::move(ok.error()));
  return EndpointId{bytes};
}

}  // namespace ruded::data_plane
