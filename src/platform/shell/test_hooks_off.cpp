/*
 * Lets callers use the hooks without a build check; the empty outer optional means that no answer
 * is scripted.
 */
#include "platform/shell/test_hooks.hpp"

namespace ruded::platform {

bool automation_build() { return false; }

void install_test_hooks(WebKitWebContext*, WebKitUserContentManager*, WebKitWebView*, TestEmit) {}

void note_window_presented() {}

std::optional<std::optional<std::filesystem::path>> scripted_save_answer(const std::string&) {
  return std::nullopt;
}

}  // namespace ruded::platform
