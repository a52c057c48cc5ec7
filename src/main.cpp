// Entry point: builds the application context on its own thread, then runs the author
// application in the GTK + WebKitGTK shell. Exit status 101 on any start-up failure.
#include "app/shell/start_up.hpp"
#include "platform/data_directory.hpp"
#include "platform/shell/gtk_shell.hpp"

int main() {
  const ruded::app::context::AppContext context = ruded::app::build_context_on_thread();
  auto data = ruded::platform::ensure_data_directory();
  if (!data) ruded::app::fail_to_run(data.error().display());
  ruded::platform::GtkShell shell;
  return ruded::app::run(context, shell, *data);
}
