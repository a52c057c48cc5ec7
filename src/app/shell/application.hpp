// The application as start-up builds it: the App handle with its managed state objects and
// the table of command bodies behind the one dispatcher. Built on the main thread before
// the event loop runs; lives until the process ends.
#pragma once

#include <memory>

#include "app/commands/command_bodies.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/app.hpp"

namespace ruded::app {

class Application {
 public:
  Application(AppServices services, bool reader_role);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] App& app() { return app_; }
  [[nodiscard]] commands::CommandBodies& bodies() { return bodies_; }
  [[nodiscard]] commands::Dispatcher& dispatcher() { return dispatcher_; }
  [[nodiscard]] bool reader_role() const { return reader_role_; }

 private:
  App app_;
  commands::CommandBodies bodies_;
  commands::Dispatcher dispatcher_;
  bool reader_role_;
};

// The author role's application (reader_role false): the managed states built empty in
// their order, and the command bodies of every feature that exists.
[[nodiscard]] std::unique_ptr<Application> build_app(bool reader_role, AppServices services);

}  // namespace ruded::app
