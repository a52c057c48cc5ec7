// The desktop shell on GTK 3 and WebKitGTK 4.1: one window ("main") with one webview that
// shows the packed pages under the application's own origin (a custom secure scheme), the
// command bridge (a script message handler with reply), the event broadcast, the navigation
// policy and the save dialog.
//
// Threads: run() and every GTK/WebKit call happen on the main thread. emit(),
// choose_save_path() and the reply channels of command calls may be used from any thread;
// they hand their work to the main loop. The shell must outlive the command runtime.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/shell/shell_host.hpp"

namespace ruded::platform {

class GtkShell final : public app::ShellHost, public app::EventSink, public app::SaveDialog {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  [[nodiscard]] app::EventSink& events() override { return *this; }
  [[nodiscard]] app::SaveDialog& save_dialog() override { return *this; }

  // Initialises GTK (fails with "cannot open display" without one), builds the window and
  // its webview and loads the start page. Separate from run() so that a benchmark or test
  // can reach the webview before the loop starts.
  [[nodiscard]] std::expected<void, std::string> create(const app::context::AppContext& context,
                                                        const std::filesystem::path& data_directory,
                                                        app::CommandHandler handler);
  // Runs the main loop until the window closes.
  void run_loop();

  [[nodiscard]] std::expected<void, std::string> run(const app::context::AppContext& context,
                                                     const std::filesystem::path& data_directory,
                                                     app::CommandHandler handler) override;

  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event, std::string body) override;
  void choose_save_path(app::SaveDialogRequest request,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;

  // The webview (a WebKitWebView*), for benchmarks and tests of the platform layer; null
  // before create().
  [[nodiscard]] void* webview() const;

  struct State;  // the window, the webview and their signal handlers (detail/shell_state.hpp)

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ruded::platform
