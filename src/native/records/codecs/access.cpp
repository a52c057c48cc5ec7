/*
 * Compiles the shared copy of the CBOR codecs and object hashes for the access request, grant and
 * response records and the issued envelopes.
 */
#include "native/records/access.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::AccessRequest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::AccessGrant);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProductAccessGrant);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProductAccessRequest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProductAccessResponse);
RUDED_RECORD_CODECS_DEFINE(ruded::records::IssuedEnvelope);
RUDED_RECORD_CODECS_DEFINE(ruded::records::IssuedProductAccess);
