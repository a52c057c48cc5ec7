// The checks that chapter access (chapter_access.cpp) and product access (product_access.cpp)
// share: a payment proof that can be presented, replays, and what a rail's settlement must
// say. Pure functions of their arguments and the record; any thread. Private to
// src/native/author/.
#pragma once

#include <string>
#include <string_view>

#include "native/author/access.hpp"

namespace ruded::author::detail {

// Not blank, and at most payment::kMaxPaymentProofBytes.
[[nodiscard]] bool is_presentable_proof(std::string_view proof);
// The request, or the payment its proof names, was answered before.
[[nodiscard]] bool is_replayed(const AuthorVault& vault, const Bytes32& request_hash, const std::string& proof);
// A request that may go on to its payment: neither it nor its payment was answered before
// (AccessRequestUsed) and the record is within kPortableVaultLimitBeforeRequest; then the
// record's payment verifier.
[[nodiscard]] Result<payment::PaymentVerifierHandle> admit_unanswered_request(const AuthorVault& vault,
                                                                              const Bytes32& request_hash,
                                                                              const std::string& proof);
// The settlement names a payment of at most payment::kMaxPaymentProofBytes; else
// PaymentNotFinal kPaymentIdInvalid.
[[nodiscard]] Result<void> check_settlement(const PaymentSettlement& settlement);
// The payment is final and not refunded; else PaymentNotFinal kPaymentNotSettled.
[[nodiscard]] Result<void> check_final(const PaymentSettlement& settlement);

}  // namespace ruded::author::detail
