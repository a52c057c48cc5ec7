/*
 * Provides the one compiled copy of the codecs for the payment records named here.
 */
#include "native/records/payment.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::AutomaticSpendPolicy);
RUDED_RECORD_CODECS_DEFINE(ruded::records::AutomaticSpendState);
RUDED_RECORD_CODECS_DEFINE(ruded::records::CommitmentScheme);
RUDED_RECORD_CODECS_DEFINE(ruded::records::EvmClaimBinding);
