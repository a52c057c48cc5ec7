#include "app/shell/start_up.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/shell/state_registry.hpp"

namespace ruded::app {
namespace {

TEST(StartUpTest, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  char name[16] = {};
  const auto context = build_context_on_thread([&] {
    pthread_attr_t attributes;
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)build_context_on_thread([]() -> context::AppContext { throw std::runtime_error("broken\ntable"); }),
              ::testing::ExitedWithCode(101), "the application context panicked during its creation: broken table\n");
}

TEST(StartUpDeathTest, AShellFailureEndsTheProcessWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_to_run("cannot open display"), ::testing::ExitedWithCode(101),
              "failed to run Ruded Author: cannot open display\n");
}

struct First {};
struct Second {
  int value = 7;
};

TEST(StateRegistryTest, KeepsOneObjectPerTypeInRegistrationOrder) {
  StateRegistry states;
  states.manage(std::make_shared<Second>());
  states.manage(std::make_shared<First>());
  EXPECT_EQ(states.size(), 2U);
  EXPECT_EQ(states.position<Second>(), 0);
  EXPECT_EQ(states.position<First>(), 1);
  EXPECT_EQ(states.get<Second>()->value, 7);
  EXPECT_EQ(states.get<Second>(), states.get<Second>());
  EXPECT_FALSE(states.contains<int>());
}

}  // namespace
}  // namespace ruded::app
