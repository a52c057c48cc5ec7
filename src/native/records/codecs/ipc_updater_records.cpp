/*
 * Instantiates the JSON codecs for the updater's records: the signed manifest and its cached form,
 * artifacts, preferences, and the views, results, stage and progress of an update. These types use
 * the JSON macro, not the CBOR one.
 */
#include "native/records/ipc/updater_records.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::SignedManifestEnvelope);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateArtifact);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateManifest);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::CachedSignedManifest);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdatePreferences);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::AvailableUpdateView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateStatusView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateDownloadResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateInstallResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateStage);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::records::ipc::UpdateDownloadProgress);
