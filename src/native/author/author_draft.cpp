/*
 * Holds the single compiled copy of the draft's JSON codecs.
 */
#include "native/author/author_draft.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::author::AuthorDraft);
