/*
 * Instantiates the JSON codecs of the author draft record.
 */
#include "native/records/ipc/arguments.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorDraft);
