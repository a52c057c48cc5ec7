// Concurrent RPC groups: a fixed list of independent JSON-RPC calls that run together inside
// the calling task and succeed together or fail with the first failure. The first failure
// cancels the members still running (their HTTP transfers end at once) and the group
// completes only once every member has let go of what it borrowed, so the endpoint the
// members use only has to outlive the awaited group.
#pragma once

#include <vector>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::wallet {

// All results in member order, or the failure that came first (the group adds no text).
[[nodiscard]] async::awaitable<Result<std::vector<RpcValue>>> rpc_join_group(
    std::vector<async::awaitable<Result<RpcValue>>> members);

}  // namespace ruded::wallet
