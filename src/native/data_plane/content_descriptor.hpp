// Content descriptors: what a reader may fetch of one blob registered under a content root
// (its blob ID, exact size, chunking and, optionally, every chunk's SHA-256), and the rule
// shared by the data plane's 32-byte identifiers: never all zero.
//
// Chunk i covers [i * chunk_size, min((i + 1) * chunk_size, size_bytes)); only the last
// chunk may be shorter. A descriptor is in bounds when its size is 1 .. 64 MiB, its chunk
// size 1 .. 1 MiB, it has at most 16,384 chunks and its hash list is empty or has one entry
// per chunk. Failures are NativeError::InvalidProtocolObject with the texts below, except a
// content mismatch (NativeError::CiphertextHashMismatch). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/content/page_blob_limit.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/content_descriptor.hpp"

namespace ruded::records {
struct PageBlobDescriptor;
}

namespace ruded::data_plane {

using records::ContentDescriptor;

inline constexpr std::uint64_t kMaxContentSize = content::kMaxPageBlobBytes;
inline constexpr std::uint32_t kMaxChunkSize = 1'048'576;     // 1 MiB
inline constexpr std::uint64_t kMaxChunks = 16'384;

// An endpoint's public identity: its Ed25519 public key, never all zero.
struct EndpointId {
  Bytes32 bytes{};
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

// "<name> must not be zero" when id is all zero.
[[nodiscard]] Result<void> check_identifier(const Bytes32& id, std::string_view name);

// The first broken rule: "content root/blob ID must not be zero", "content size is outside
// the supported range", "content chunk size is outside the supported range", "content chunk
// hashes do not match the content size".
[[nodiscard]] Result<void> check_descriptor_bounds(const ContentDescriptor& descriptor);
// check_descriptor_bounds, then no all-zero chunk hash.
[[nodiscard]] Result<void> validate_descriptor(const ContentDescriptor& descriptor);

// The descriptor this program gives its own blobs: chunk size min(size, 1 MiB), and the blob
// ID as the one chunk hash when the blob is a single chunk, no hashes otherwise.
[[nodiscard]] Result<ContentDescriptor> single_blob_descriptor(const Bytes32& content_root, const Bytes32& blob_id,
                                                               std::uint64_t size_bytes);
[[nodiscard]] Result<ContentDescriptor> page_blob_descriptor(const Bytes32& content_root,
                                                             const records::PageBlobDescriptor& page);

struct ChunkAddress {
  std::uint32_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ChunkAddress&, const ChunkAddress&) = default;
};
// Chunk `index` of a descriptor in bounds; "content chunk index is out of range" past the end.
[[nodiscard]] Result<ChunkAddress> chunk_request_for_index(const ContentDescriptor& descriptor, std::uint64_t index);

// Whether bytes are the blob the descriptor describes: length, then each chunk's digest
// where the descriptor lists one. A single chunk whose hash is the blob ID is not hashed
// again (callers compare the whole blob's digest with the blob ID first).
[[nodiscard]] Result<void> verify_descriptor_bytes(const ContentDescriptor& descriptor, ByteView bytes);

[[nodiscard]] Result<EndpointId> endpoint_id_from_bytes(const Bytes32& bytes);

}  // namespace ruded::data_plane
