// The author side of access: the checks that bind a reader's access request to the signed
// offer it names, the settlement window of its payment, and the bookkeeping in the author
// vault record that answers each request once and lets each payment pay once.
//
// Pure functions of their arguments and of the record they are given; the author service
// calls them under its write lock on the record. Every failure is a NativeError with the
// messages below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::author {

inline constexpr std::string_view kEvmErc20Rail = "evm-erc20";
inline constexpr std::string_view kSettledOutsideWindow = "payment settled outside the signed offer window";

// The settlement time t (settled_at, else request_time) when t <= offer_expires_at and
// t + 300 (saturating) >= both offer_issued_at and request_time; an "evm-erc20" payment
// must report settled_at. Otherwise PaymentNotFinal kSettledOutsideWindow.
[[nodiscard]] Result<std::uint64_t> check_settlement_window(std::string_view rail, std::uint64_t offer_issued_at,
                                                            std::uint64_t offer_expires_at,
                                                            std::uint64_t request_time,
                                                            std::optional<std::uint64_t> settled_at);

// "grant:" + lower-case hex of the grant's object hash + ":" + lower-case hex of
// SHA-256(nonce): the payment proof of a request that presents a grant again.
[[nodiscard]] std::string grant_claim_text(const Bytes32& grant_hash, const Bytes32& nonce);

}  // namespace ruded::author
