// What the application layer needs of the desktop shell, declared here and implemented by
// the platform layer (src/platform/shell/): the event broadcast to the pages and the save
// dialog. Both may be called from any thread; the implementation moves the work to the
// main thread, where every window and webview call happens.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruded::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers an event to every page of the application: `body` is the event's JSON text.
  // Fails with the shell's text when the event cannot be handed over (no window).
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event, std::string body) = 0;
};

// What a save dialog proposes: a file name and, when `filter_name` is set, one file-type
// filter of that name listing the single extension given (without its dot).
struct SaveDialogRequest {
  std::string suggested_name;
  std::string filter_name;
  std::string extension;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Asks the user where to save a file, asking before an existing file is replaced. `done`
  // receives the chosen path, or nothing when the user cancels; it is called once, on the
  // main thread.
  virtual void choose_save_path(SaveDialogRequest request,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace ruded::app
