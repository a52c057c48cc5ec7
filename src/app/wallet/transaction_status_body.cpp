/*
 * Connects the transaction status command to the wallet's query: the page's arguments are moved in
 * unchecked, and the record comes back as JSON.
 */
#include "app/wallet/transaction_status_body.hpp"

#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"
#include "native/wallet/transaction_status.hpp"

namespace ruded::app {

void register_wallet_transaction_status(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<WalletTransactionStatus>([](App&, WalletTransactionStatus::Args args) -> awaitable<CommandResult> {
    // The values are matched by position, so their order must follow the query's own; a swap of
    // two texts could still compile.
    wallet::TransactionStatusQuery query{std::move(args.rpc_url), std::move(args.chain_id),
                                         std::move(args.token_address), std::move(args.transaction_hash),
                                         std::move(args.required_confirmations)};
    auto status = co_await wallet::wallet_transaction_status(std::move(query));
    // The error is already the page's text and is passed on unchanged.
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return JsonValue::parse(records::to_json_text(*status));
  });
}

}  // namespace ruded::app
