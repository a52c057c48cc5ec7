/*
 * Compiles the CBOR codecs and object hashes for chunk requests, provider records, prefetch
 * evidence and the cache index. A type that its header declares extern needs its line here, since
 * other units rely on this copy.
 */
#include "native/records/data_plane.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::ByteRange);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ChunkRequest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::FetchChunk);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProbeKey);
RUDED_RECORD_CODECS_DEFINE(ruded::records::Request);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProviderRecord);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProviderRecordStore);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PendingPrefetchEvidence);
RUDED_RECORD_CODECS_DEFINE(ruded::records::RetentionHints);
RUDED_RECORD_CODECS_DEFINE(ruded::records::CacheEntry);
RUDED_RECORD_CODECS_DEFINE(ruded::records::CacheIndex);
