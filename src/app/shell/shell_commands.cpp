#include "app/shell/shell_commands.hpp"

#include "app/events/contract_info.hpp"
#include "app/wallet/receive_qr.hpp"

namespace ruded::app {

void register_shell_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  bodies.set<V1ContractInfo>([](App&, V1ContractInfo::Args) -> CommandResult { return events::contract_info(); });
  bodies.set<PublisherBackupLimit>(
      [](App&, PublisherBackupLimit::Args) -> CommandResult { return JsonValue(kPublisherBackupLimitBytes); });
  bodies.set<GenerateWalletReceiveQr>([](App&, GenerateWalletReceiveQr::Args args) -> CommandResult {
    return wallet::generate_wallet_receive_qr(args.address);
  });
}

}  // namespace ruded::app
