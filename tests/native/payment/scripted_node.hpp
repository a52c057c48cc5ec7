// A node for the settle steps' unit tests: answers each call with the `result` scripted for
// its method (a JSON value), or fails with a scripted error, and records the calls.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/payment/settlement_reading.hpp"
#include "native/records/json_document.hpp"

namespace ruded::payment::testing {

class ScriptedNode {
 public:
  std::map<std::string, nlohmann::json> results;  // by method; a missing method fails
  std::vector<std::string> calls;                 // "<method> <params>"

  [[nodiscard]] SettlementRpc rpc() {
    return [this](std::string_view method, std::string params) { return answer(this, std::string(method), params); };
  }
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const std::string& call : calls) names.push_back(call.substr(0, call.find(' ')));
    return names;
  }

 private:
  static async::awaitable<Result<wallet::RpcValue>> answer(ScriptedNode* node, std::string method, std::string params) {
    node->calls.push_back(method + " " + params);
    const auto found = node->results.find(method);
    if (found == node->results.end()) co_return fail(NativeError::payment_not_final("RPC " + method + " failed"));
    auto document = records::JsonDocument::parse(found->second.dump());
    if (!document) co_return fail(std::move(document.error()));
    auto shared = std::make_shared<const records::JsonDocument>(std::move(*document));
    const records::JsonView root = shared->root();
    co_return wallet::RpcValue(std::move(shared), root);
  }
};

}  // namespace ruded::payment::testing
