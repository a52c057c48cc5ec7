/*
 * Compiles the CBOR codecs for the publisher, comic and chapter manifests and page blob
 * descriptors.
 */
#include "native/records/manifests.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::PublisherManifest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ComicManifest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PageBlobDescriptor);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ChapterManifest);
