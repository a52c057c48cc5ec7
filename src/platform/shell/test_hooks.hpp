// Test-build hooks of the shell, compiled in only with RUDED_WEBDRIVER (test_hooks_on.cpp;
// normal builds link test_hooks_off.cpp, where every hook does nothing):
// - WebKit automation is allowed, and an automation session is handed the main webview,
//   so WebKitWebDriver drives the real window;
// - the save dialog can be answered by the harness: a page of the application's origin
//   posts to the script message handler "rudedTest"
//     {saveDialogAnswer: {path: "/abs/file"}}   answer every save dialog with this path
//     {saveDialogAnswer: {cancel: true}}        answer every save dialog with a cancel
//     {saveDialogAnswer: null}                  show the real dialog again
//     {saveDialogRequests: true}                reply with the names proposed so far
//     {emit: {event: "name", body: "<JSON>"}}   broadcast an event through the shell
//     {presentations: true}                     reply with how often a second launch on the
//                                               data folder presented the window
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace ruded::platform {

// True in the test build: the webview is created controlled by automation.
[[nodiscard]] bool automation_build();

using TestEmit = std::function<void(std::string event, std::string body)>;

void install_test_hooks(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* main_view,
                        TestEmit emit);

// Counts one presentation of the window for a second launch.
void note_window_presented();

// The harness's answer to a save dialog proposing `suggested_name`: nothing when the real
// dialog is to be shown, otherwise the answer (a path, or nothing for a cancel).
[[nodiscard]] std::optional<std::optional<std::filesystem::path>> scripted_save_answer(
    const std::string& suggested_name);

}  // namespace ruded::platform
