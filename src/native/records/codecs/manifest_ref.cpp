/*
 * Instantiates the CBOR codecs and object hash of the manifest reference.
 */
#include "native/records/manifest_ref.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::ManifestRef);
