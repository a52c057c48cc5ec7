// The updater of the build it is compiled in, seen from outside: runs one manual update
// check with the built-in environment (the build's key, host and HTTP settings) over the
// data directory given, and prints the command's answer, or its error after "error: ".
//
// Usage: ruded_updater_probe <data directory>
#include <cstdio>
#include <string>

#include "app/state/updater_state.hpp"
#include "app/updater/update_commands.hpp"
#include "native/async/runtime.hpp"
#include "native/records/json_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

int main(int argc, char** argv) {
  using namespace ruded;
  if (argc != 2) {
    std::fputs("usage: ruded_updater_probe <data directory>\n", stderr);
    return 2;
  }
  async::Runtime runtime;
  app::UpdaterState state(false);
  const auto env = app::updater::built_in_environment(
      argv[1], [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; });
  auto answer = boost::asio::co_spawn(runtime.executor(), app::updater::check_for_update(state, env, true),
                                      boost::asio::use_future)
                    .get();
  const std::string text = answer ? records::to_json_text(*answer) : "error: " + answer.error();
  std::printf("%s\n", text.c_str());
  return answer ? 0 : 1;
}
