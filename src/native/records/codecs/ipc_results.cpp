#include "native/records/ipc/results.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::WalletNetworkPreset);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PaymentConfig);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublisherSharingSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::PublisherIdentityView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DataPlaneStopResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::SeedingStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::DataPlaneStatus);
