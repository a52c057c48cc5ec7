/*
 * Instantiates the JSON codecs of the updater's records; one declared extern in the header but
 * left out here fails to link once used.
 */
#include "app/updater/updater_records.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::updater::SignedManifestEnvelope);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::updater::UpdateArtifact);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::updater::UpdateManifest);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::updater::CachedSignedManifest);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::updater::UpdatePreferences);
