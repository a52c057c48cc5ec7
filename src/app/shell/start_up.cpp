#include "app/shell/start_up.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/data_plane/data_plane_commands.hpp"
#include "app/sharing/publisher_sharing.hpp"
#include "app/shell/application.hpp"
#include "app/shell/left_over_transfers.hpp"
#include "native/async/runtime.hpp"

namespace ruded::app {
namespace {

struct ContextJob {
  const std::function<context::AppContext()>* build = nullptr;
  std::optional<context::AppContext> context;
  std::string failure;
};

void* context_thread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  // Named from inside, so the name is in place before the build runs.
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context.emplace((*job->build)());
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

context::AppContext build_context_on_thread(const std::function<context::AppContext()>& build) {
  ContextJob job;
  job.build = &build;
  pthread_attr_t attributes;
  pthread_t thread;
  const bool created = pthread_attr_init(&attributes) == 0 &&
                       pthread_attr_setstacksize(&attributes, kContextThreadStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, context_thread, &job) == 0;
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(kStartUpFailureStatus);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) {
    for (char& c : job.failure) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "the application context panicked during its creation: %s\n", job.failure.c_str());
    std::exit(kStartUpFailureStatus);
  }
  return std::move(*job.context);
}

void fail_to_run(std::string_view error) {
  std::fprintf(stderr, "failed to run Ruded Author: %.*s\n", static_cast<int>(error.size()), error.data());
  std::exit(kStartUpFailureStatus);
}

std::string folder_in_use_here(const std::filesystem::path& data_directory) {
  return "Ruded Author is already running with the data folder " + data_directory.string() +
         " but does not answer; close it, then start Ruded Author again.";
}

std::string folder_in_use_elsewhere(const std::filesystem::path& data_directory) {
  return "Ruded Author is already running with the data folder " + data_directory.string() +
         " in another session or on another computer; close it there, then start Ruded Author again.";
}

int run(const context::AppContext& context, ShellHost& shell, KeyStore& key_store,
        const std::filesystem::path& data_directory) {
  auto runtime = std::make_unique<async::Runtime>();
  auto application = build_app(false, AppServices{.data_directory = data_directory,
                                                  .events = &shell.events(),
                                                  .save_dialog = &shell.save_dialog(),
                                                  .executor = runtime->executor(),
                                                  .key_store = key_store});
  commands::Dispatcher& dispatcher = application->dispatcher();
  // Each of these runs on a strand, as every command body does (dispatcher.cpp).
  // Before any page runs: what transfers of an earlier run left behind cannot be finished.
  const ManagedStates& states = application->app().states();
  (void)boost::asio::co_spawn(
      boost::asio::make_strand(runtime->executor()),
      sweep_left_over_transfers(*states.content_storage, *states.author_network, data_directory),
      boost::asio::use_future)
      .get();
  auto ran = shell.run(context, data_directory,
                       [&dispatcher](commands::CommandCall& call) { return dispatcher.dispatch(call); });
  // A running sharing ends with its tor children, and a running data plane saves its evidence
  // and closes its endpoint, while the runtime still runs their tasks.
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()),
                        end_sharing_at_exit(*application->app().states().author_network), boost::asio::use_future)
      .get();
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()), stop_data_plane_at_exit(application->app()),
                        boost::asio::use_future)
      .get();
  // Stop the tasks before the application they use goes away; the background set posts to
  // the runtime, so it is closed first.
  application->app().background_tasks().close();
  runtime.reset();
  if (!ran) {
    std::fprintf(stderr, "failed to run Ruded Author: %s\n", ran.error().c_str());
    return kStartUpFailureStatus;
  }
  return 0;
}

}  // namespace ruded::app
