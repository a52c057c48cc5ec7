/*
 * Provides the one compiled copy of the codecs for the publisher's vault payload.
 */
#include "native/records/vault_payload.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::PublisherVaultPayload);
