/*
 * Assembles the application in two steps: the constructor joins the handle, the body table and the
 * dispatcher, then build_app fills the table feature by feature. The dispatcher is constructed
 * while the table is still empty, so commands should be dispatched only after build_app returns.
 */
#include "app/shell/application.hpp"

#include "app/backup/backup_commands.hpp"
#include "app/data_plane/data_plane_commands.hpp"
#include "app/delegations/delegation_commands.hpp"
#include "app/device_vault/device_vault_bodies.hpp"
#include "app/publishing/publishing_commands.hpp"
#include "app/sharing/sharing_commands.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/updater/updater_bodies.hpp"
#include "app/vaults/vault_bodies.hpp"
#include "app/wallet/wallet_commands.hpp"

namespace ruded::app {

// Members are built in the order the class declares them, so app_ and bodies_ must stay declared
// before dispatcher_, which receives both.
Application::Application(AppServices services, bool reader_role)
    : app_(std::move(services), reader_role), dispatcher_(app_, bodies_), reader_role_(reader_role) {}

std::unique_ptr<Application> build_app(bool reader_role, AppServices services) {
  auto application = std::make_unique<Application>(std::move(services), reader_role);
  register_shell_commands(application->bodies());
  register_device_vault_commands(application->bodies());
  register_vault_commands(application->bodies());
  register_backup_commands(application->bodies());
  register_delegation_commands(application->bodies());
  register_publishing_commands(application->bodies());
  register_updater_commands(application->bodies());
  register_sharing_commands(application->bodies());
  register_data_plane_commands(application->bodies());
  register_wallet_commands(application->bodies());
  return application;
}

}  // namespace ruded::app
