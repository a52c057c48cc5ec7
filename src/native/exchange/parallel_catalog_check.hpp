// check_publisher_catalog for the author service's start, where a creator waits on it: every
// signature of the catalogue is first verified on the runtime's blocking threads at once, and
// remembered when valid (crypto/verified_signatures.hpp); then the rules run, unchanged and
// in their order, on the calling thread, finding the valid signatures remembered. The
// verdict, its first failure and its message are therefore those of check_publisher_catalog.
// Signatures this process verified or made before are not verified again.
//
// Must run on the runtime (it uses its blocking pool); the catalogue must outlive the call.
#pragma once

#include <cstdint>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/records/catalog.hpp"

namespace ruded::exchange {

[[nodiscard]] async::awaitable<Result<void>> check_publisher_catalog_in_parallel(
    const records::PublisherCatalog& catalog, std::uint64_t now);

}  // namespace ruded::exchange
