#include "native/records/ipc/results.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::WalletNetworkPreset);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PaymentConfig);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ChapterLinkSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::ChapterPreview);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublishChapterResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::SeedingStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DataPlaneStatus);
