/*
 * Provides the one compiled copy of the codecs for the access, grant and fulfillment records, so
 * that code using them can link to it.
 */
#include "native/records/purchase.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::PendingAccess);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PreparedAccess);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProductGrantRecord);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PendingProductAccess);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PendingFulfillment);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PreparedProductAccess);
