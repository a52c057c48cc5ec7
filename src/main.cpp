// Entry point: builds the application context on its own thread, takes the data folder (a
// second launch on it hands over to the first and ends), then runs the author application in
// the GTK + WebKitGTK shell. Exit status 101 on any start-up failure.
#include <string>
#include <variant>

#include "app/context/app_identity.hpp"
#include "app/shell/start_up.hpp"
#include "platform/data_directory.hpp"
#include "platform/secret_service_key_store.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/single_instance.hpp"

int main() {
  const ruded::app::context::AppContext context = ruded::app::build_context_on_thread();
  auto data = ruded::platform::ensure_data_directory();
  if (!data) ruded::app::fail_to_run(data.error().display());
  // Before anything reads or sweeps the folder, and held until the process ends.
  auto claim = ruded::platform::claim_data_folder(*data);
  if (!claim) ruded::app::fail_to_run("cannot lock the data folder " + data->string() + ": " + claim.error().display());
  if (std::holds_alternative<ruded::platform::FolderHandedOver>(*claim)) return 0;
  if (const auto* in_use = std::get_if<ruded::platform::FolderInUse>(&*claim)) {
    ruded::platform::show_folder_in_use(in_use->sentence);
    return ruded::app::kStartUpFailureStatus;
  }
  ruded::platform::GtkShell shell;
  ruded::platform::SecretServiceKeyStore key_store{std::string(ruded::app::kAppIdentifier)};
  return ruded::app::run(context, shell, key_store, *data);
}
