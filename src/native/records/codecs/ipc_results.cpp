/*
 * Instantiates the JSON codecs of the publisher identity view.
 */
#include "native/records/ipc/results.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublisherIdentityView);
