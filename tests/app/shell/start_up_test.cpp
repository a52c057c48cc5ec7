/*
 * Checks the steps that bring the application up: building the context on a thread of its own,
 * ending the process when that or the shell fails, and building the application with its states
 * and command bodies. The two failures end the process, so they run as death tests in a child
 * process, where the exit status and the error output are compared.
 */
#include "app/shell/start_up.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <type_traits>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"

namespace ruded::app {
namespace {

TEST(StartUpTest, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  // Linux limits a thread name to 16 bytes with its closing null, so "app-context" with its 11
  // characters fits.
  char name[16] = {};
  // The lambda runs on the new thread and writes to the locals above by reference. They are read
  // only after the call has returned the context.
  const auto context = build_context_on_thread([&] {
    pthread_attr_t attributes;
    // Asks for the attributes of the running thread, so the size is the one it really got. The
    // attribute object must be destroyed after use.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = pthread_equal(pthread_self(), caller) == 0;
    pthread_getname_np(pthread_self(), name, sizeof name);
    return context::build_context();
  });
  EXPECT_EQ(context.window.label, "main");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_STREQ(name, "app-context");
}

TEST(StartUpDeathTest, AContextCreationThatFailsEndsTheProcessWithStatus101) {
  // This style runs the test program anew for the child instead of only forking, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line break in the exception's text comes out as a space, so the message stays on one line.
  // The lambda names its return type because a body that only throws would be deduced as void.
  EXPECT_EXIT((void)build_context_on_thread([]() -> context::AppContext { throw std::runtime_error("broken\ntable"); }),
              ::testing::ExitedWithCode(101), "the application context panicked during its creation: broken table\n");
}

TEST(StartUpDeathTest, AShellFailureEndsTheProcessWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_to_run("cannot open display"), ::testing::ExitedWithCode(101),
              "failed to run Ruded Author: cannot open display\n");
}

// The device vault's commands use the key store from the first call on: an application
// without one cannot be built.
static_assert(!std::is_default_constructible_v<AppServices>);

TEST(BuildAppTest, TheAuthorApplicationStartsWithEmptyStateAndItsShellCommands) {
  MemoryKeyStore key_store;
  // The false selects the author's side, as the vault checks below show. The key store is declared
  // first and so is destroyed after the application that was given it.
  const auto application = build_app(false, AppServices{.data_directory = {}, .executor = {}, .key_store = key_store});
  const ManagedStates& states = application->app().states();
  EXPECT_TRUE(states.author_network && states.reader_network && states.content_storage && states.data_plane &&
              states.native_file_read && states.device_vault && states.updater);
  EXPECT_FALSE(states.device_vault->reader_role());
  EXPECT_EQ(states.device_vault->vault_file_name(), "author.vault");
  // No vault has been unlocked yet, so asking for the device secret gives an error text.
  EXPECT_EQ(application->app().device_secret().error(), "Unlock your device vault first.");
  EXPECT_TRUE(application->bodies().has<commands::V1ContractInfo>());
  EXPECT_TRUE(application->bodies().has<commands::DiscardNativeFileRead>());
  EXPECT_TRUE(application->bodies().has<commands::GeneratePublisherQr>());
  EXPECT_TRUE(application->bodies().has<commands::AppStatus>());
  EXPECT_TRUE(application->bodies().has<commands::StartDataPlane>());
  EXPECT_TRUE(application->bodies().has<commands::StopDataPlane>());
  EXPECT_TRUE(application->bodies().has<commands::DataPlaneStatus>());
}

}  // namespace
}  // namespace ruded::app
