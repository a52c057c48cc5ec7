/*
 * Provides the one compiled copy of the codecs for these two records.
 */
#include "native/records/reader_library_records.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::AuthoritySet);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ChapterKeyEnvelope);
