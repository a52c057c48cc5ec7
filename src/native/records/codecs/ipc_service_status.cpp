/*
 * Instantiates the JSON codecs for the sharing, discovery, author service and application status
 * types.
 */
#include "native/records/ipc/service_status.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::SharingState);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DiscoveryState);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorServiceStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AppStatus);
