// ContentDescriptor: how the data plane cuts one content blob into chunks (its content
// root, blob identifier, size, chunk size and the hash of every chunk, in chunk order).
// Kept in the data-plane cache index. Unknown keys are refused; the codec checks no bound
// (the data plane does). Plain value; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct ContentDescriptor {
  Bytes32 content_root{};
  Bytes32 blob_id{};
  std::uint64_t size_bytes = 0;
  std::uint32_t chunk_size = 0;
  std::vector<Bytes32> chunk_hashes;
  friend bool operator==(const ContentDescriptor&, const ContentDescriptor&) = default;
};
constexpr auto describe(For<ContentDescriptor>) {
  using C = ContentDescriptor;
  return record<C>("ContentDescriptor", UnknownKeys::Refuse, field("content_root", &C::content_root),
                   field("blob_id", &C::blob_id), field("size_bytes", &C::size_bytes),
                   field("chunk_size", &C::chunk_size), field("chunk_hashes", &C::chunk_hashes));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::ContentDescriptor);
