/*
 * Instantiates the CBOR codecs of the publisher catalog and its entries.
 */
#include "native/records/catalog.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::PublisherCatalog);
RUDED_RECORD_CODECS_DEFINE(ruded::records::CatalogEntry);
