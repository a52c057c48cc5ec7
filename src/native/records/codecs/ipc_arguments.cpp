#include "native/records/ipc/arguments.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DiscoveryInput);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ComicOfferInput);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ServicePaymentInput);
