/*
 * Provides the one compiled set of CBOR codecs for the backup records.
 */
#include "native/records/backup_manifest.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::BackupFileDigest);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PublisherNamespaceBackupStream);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PublisherNamespaceBackup);
