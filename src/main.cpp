// Entry point: builds the application context on its own thread, then runs the author
// application in the GTK + WebKitGTK shell. Exit status 101 on any start-up failure.
#include <string>

#include "app/context/app_identity.hpp"
#include "app/shell/start_up.hpp"
#include "platform/data_directory.hpp"
#include "platform/secret_service_key_store.hpp"
#include "platform/shell/gtk_shell.hpp"

int main() {
  const ruded::app::context::AppContext context = ruded::app::build_context_on_thread();
  auto data = ruded::platform::ensure_data_directory();
  if (!data) ruded::app::fail_to_run(data.error().display());
  ruded::platform::GtkShell shell;
  ruded::platform::SecretServiceKeyStore key_store{std::string(ruded::app::kAppIdentifier)};
  return ruded::app::run(context, shell, key_store, *data);
}
