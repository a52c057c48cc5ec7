// The data plane's records: the one request a peer sends on a data-plane stream, and the
// three state files the data plane keeps under the application data directory.
//
//   Request                 FetchChunk (a byte range of one blob of a content root) or
//                           ProbeKey (can this endpoint provide a chapter's key), written as
//                           {"FetchChunk": {content_root, blob_id, size_bytes, request}} or
//                           {"ProbeKey": {chapter_id, key_commitment}}
//   DataResponse            the server's answer: Chunk, KeyCapability or Error
//   ProviderRecordStore     "data-plane-providers.cbor"
//   CacheIndex              "data-plane-cache.cbor"
//   PendingPrefetchEvidence "data-plane-prefetch-evidence.cbor"
//
// All are strict (an undeclared key fails with the list of the record's keys), and all
// are read only canonically: from_canonical_cbor<Request>(frame payload) and
// from_canonical_cbor<ProviderRecordStore>(file bytes) etc. refuse anything but the bytes
// the writers produce ("non-canonical CBOR"), so the tolerant forms the decoders accept
// (byte-string keys and identifiers, tags, indefinite lengths, array bodies) never pass.
// Maps keyed by 32-byte values are ordered bytewise; sets are ascending and unique. The
// codecs check shape only: ranges, sizes, non-zero identifiers, limits and key/record
// agreement are the data plane's. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/content_descriptor.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct ByteRange {
  std::uint64_t start = 0;  // first byte, inclusive
  std::uint64_t end = 0;    // behind the last byte
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
constexpr auto describe(For<ByteRange>) {
  return record<ByteRange>("ByteRange", UnknownKeys::Refuse, field("start", &ByteRange::start),
                           field("end", &ByteRange::end));
}

struct ChunkRequest {
  std::uint32_t index = 0;
  ByteRange range;
  friend bool operator==(const ChunkRequest&, const ChunkRequest&) = default;
};
constexpr auto describe(For<ChunkRequest>) {
  return record<ChunkRequest>("ChunkRequest", UnknownKeys::Refuse, field("index", &ChunkRequest::index),
                              field("range", &ChunkRequest::range));
}

struct FetchChunk {
  Bytes32 content_root{};
  Bytes32 blob_id{};
  std::uint64_t size_bytes = 0;  // as the requester declares it
  ChunkRequest request;
  friend bool operator==(const FetchChunk&, const FetchChunk&) = default;
};
constexpr auto describe(For<FetchChunk>) {
  using R = FetchChunk;
  return record<R>("FetchChunk", UnknownKeys::Refuse, field("content_root", &R::content_root),
                   field("blob_id", &R::blob_id), field("size_bytes", &R::size_bytes), field("request", &R::request));
}

struct ProbeKey {
  Bytes32 chapter_id{};
  Bytes32 key_commitment{};
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};
constexpr auto describe(For<ProbeKey>) {
  return record<ProbeKey>("ProbeKey", UnknownKeys::Refuse, field("chapter_id", &ProbeKey::chapter_id),
                          field("key_commitment", &ProbeKey::key_commitment));
}

using Request = std::variant<FetchChunk, ProbeKey>;
constexpr auto describe(For<Request>) {
  return enumeration<Request>("Request", struct_variant<FetchChunk>("FetchChunk"),
                              struct_variant<ProbeKey>("ProbeKey"));
}

// What the server answers on a data-plane stream: {"Chunk": bytes}, {"KeyCapability": bool}
// or {"Error": text}.
struct ChunkBytes {
  Bytes bytes;
  friend bool operator==(const ChunkBytes&, const ChunkBytes&) = default;
};
struct KeyCapability {
  bool available = false;
  friend bool operator==(const KeyCapability&, const KeyCapability&) = default;
};
struct DataError {
  std::string message;
  friend bool operator==(const DataError&, const DataError&) = default;
};
using DataResponse = std::variant<ChunkBytes, KeyCapability, DataError>;
constexpr auto describe(For<DataResponse>) {
  return enumeration<DataResponse>("DataResponse",
                                   newtype_variant<ChunkBytes>("Chunk", &ChunkBytes::bytes, as_byte_string),
                                   newtype_variant<KeyCapability>("KeyCapability", &KeyCapability::available),
                                   newtype_variant<DataError>("Error", &DataError::message));
}

// ---- the state files ------------------------------------------------------------------------

struct ProviderRecord {
  Bytes32 content_root{};
  Bytes32 endpoint_id{};
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  friend bool operator==(const ProviderRecord&, const ProviderRecord&) = default;
};
constexpr auto describe(For<ProviderRecord>) {
  using R = ProviderRecord;
  return record<R>("ProviderRecord", UnknownKeys::Refuse, field("content_root", &R::content_root),
                   field("endpoint_id", &R::endpoint_id), field("sequence", &R::sequence),
                   field("issued_at", &R::issued_at), field("expires_at", &R::expires_at));
}

// Content root -> endpoint id -> Unix seconds of the observation.
using HolderObservations = std::map<Bytes32, std::map<Bytes32, std::uint64_t>>;

struct ProviderRecordStore {
  std::map<Bytes32, std::map<Bytes32, ProviderRecord>> records;  // content root -> endpoint id
  HolderObservations verified_holders;
  friend bool operator==(const ProviderRecordStore&, const ProviderRecordStore&) = default;
};
constexpr auto describe(For<ProviderRecordStore>) {
  using R = ProviderRecordStore;
  return record<R>("ProviderRecordStore", UnknownKeys::Refuse, field("records", &R::records),
                   field("verified_holders", &R::verified_holders));
}

struct PendingPrefetchEvidence {
  HolderObservations observations;
  friend bool operator==(const PendingPrefetchEvidence&, const PendingPrefetchEvidence&) = default;
};
constexpr auto describe(For<PendingPrefetchEvidence>) {
  return record<PendingPrefetchEvidence>("PendingPrefetchEvidence", UnknownKeys::Refuse,
                                         field("observations", &PendingPrefetchEvidence::observations));
}

struct RetentionHints {
  bool retain_for_offline = false;
  bool prefetched = false;
  bool under_replicated = false;
  friend bool operator==(const RetentionHints&, const RetentionHints&) = default;
};
constexpr auto describe(For<RetentionHints>) {
  using R = RetentionHints;
  return record<R>("RetentionHints", UnknownKeys::Refuse, field("retain_for_offline", &R::retain_for_offline),
                   field("prefetched", &R::prefetched), field("under_replicated", &R::under_replicated));
}

struct CacheEntry {
  Bytes32 content_root{};
  std::set<Bytes32> additional_content_roots;  // always written, [] when empty
  Bytes32 blob_id{};
  std::uint64_t size_bytes = 0;
  std::uint64_t verified_at = 0;
  std::uint64_t last_accessed_at = 0;
  std::uint64_t served_count = 0;
  RetentionHints hints;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};
constexpr auto describe(For<CacheEntry>) {
  using R = CacheEntry;
  return record<R>("CacheEntry", UnknownKeys::Refuse, field("content_root", &R::content_root),
                   field("additional_content_roots", &R::additional_content_roots, empty_when_missing),
                   field("blob_id", &R::blob_id), field("size_bytes", &R::size_bytes),
                   field("verified_at", &R::verified_at), field("last_accessed_at", &R::last_accessed_at),
                   field("served_count", &R::served_count), field("hints", &R::hints));
}

struct CacheIndex {
  std::map<Bytes32, CacheEntry> entries;  // by blob id
  std::set<Bytes32> complete_content_roots;  // no entry when empty
  // Content root -> the descriptors of its blobs, in file order; no entry when empty.
  std::map<Bytes32, std::vector<ContentDescriptor>> complete_content_descriptors;
  friend bool operator==(const CacheIndex&, const CacheIndex&) = default;
};
constexpr auto describe(For<CacheIndex>) {
  using R = CacheIndex;
  return record<R>("CacheIndex", UnknownKeys::Refuse, field("entries", &R::entries),
                   field("complete_content_roots", &R::complete_content_roots, omit_when_empty),
                   field("complete_content_descriptors", &R::complete_content_descriptors, omit_when_empty));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::ByteRange);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ChunkRequest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::FetchChunk);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProbeKey);
RUDED_RECORD_CODECS_EXTERN(ruded::records::Request);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProviderRecord);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProviderRecordStore);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PendingPrefetchEvidence);
RUDED_RECORD_CODECS_EXTERN(ruded::records::RetentionHints);
RUDED_RECORD_CODECS_EXTERN(ruded::records::CacheEntry);
RUDED_RECORD_CODECS_EXTERN(ruded::records::CacheIndex);
