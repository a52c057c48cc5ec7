/*
 * Instantiates the CBOR codecs and object hash of the content descriptor.
 */
#include "native/records/content_descriptor.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::ContentDescriptor);
