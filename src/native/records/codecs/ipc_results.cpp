#include "native/records/ipc/results.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ChapterPreview);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublishChapterResult);
