/*
 * Compiles the CBOR codecs for capabilities, delegations and revocations once.
 */
#include "native/records/delegation.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::Capability);
RUDED_RECORD_CODECS_DEFINE(ruded::records::Delegation);
RUDED_RECORD_CODECS_DEFINE(ruded::records::Revocation);
