/*
 * Holds the compiled CBOR codecs and object hashes of the gift records, including the status and
 * error code types they are instantiated for.
 */
#include "native/records/gift.hpp"

RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftReservationStatus);
RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftReservation);
RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftLedger);
RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftIntent);
RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftOperationStatus);
RUDED_RECORD_CODECS_DEFINE(ruded::records::EventErrorCode);
RUDED_RECORD_CODECS_DEFINE(ruded::records::GiftOperation);
