#include "native/author/access.hpp"

#include "native/author/detail/clock_rules.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::author {

Result<std::uint64_t> check_settlement_window(std::string_view rail, std::uint64_t offer_issued_at,
                                              std::uint64_t offer_expires_at, std::uint64_t request_time,
                                              std::optional<std::uint64_t> settled_at) {
  const std::uint64_t t = settled_at.value_or(request_time);
  const std::uint64_t tolerated = detail::saturating_add(t, detail::kClockToleranceSeconds);
  const bool inside = t <= offer_expires_at && tolerated >= offer_issued_at && tolerated >= request_time;
  // That rail must say when the payment settled.
  const bool dated = settled_at.has_value() || rail != kEvmErc20Rail;
  if (!inside || !dated) return fail(NativeError::payment_not_final(std::string(kSettledOutsideWindow)));
  return t;
}

std::string grant_claim_text(const Bytes32& grant_hash, const Bytes32& nonce) {
  return "grant:" + encoding::hex_encode(grant_hash) + ":" + encoding::hex_encode(crypto::sha256(nonce));
}

}  // namespace ruded::author
