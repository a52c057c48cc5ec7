/*
 * Compiles the CBOR codecs and object hashes for bundles, subscriptions, prepaid balances, access
 * products and the two offer records.
 */
#include "native/records/offers.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::ComicBundle);
RUDED_RECORD_CODECS_DEFINE(ruded::records::MonthlySubscription);
RUDED_RECORD_CODECS_DEFINE(ruded::records::PrepaidBalance);
RUDED_RECORD_CODECS_DEFINE(ruded::records::AccessProduct);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ChapterOffer);
RUDED_RECORD_CODECS_DEFINE(ruded::records::ProductOffer);
