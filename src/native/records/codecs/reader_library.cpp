/*
 * Provides the one compiled copy of the codecs for the reader's settings and library records, with
 * one line per type.
 */
#include "native/records/reader_library.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::UiLocale);
RUDED_RECORD_CODECS_DEFINE(ruded::records::NetworkMode);
RUDED_RECORD_CODECS_DEFINE(ruded::records::SeedSettings);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ReaderPreferences);
RUDED_RECORD_CODECS_DEFINE(ruded::records::EntitlementKey);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ReaderLibrary);
