// The desktop shell against a bare WebKitGTK window, both in the same X server (run under
// xvfb-run):
// - cold start: process start to the author page's load event, reported through the
//   command bridge, versus a bare window of the same size loading the same page from a
//   file and reporting its load event by a plain script message;
// - invoke round trip: 1,000 sequential invoke("v1_contract_info") calls versus 1,000
//   script messages echoed by a bare handler with reply in the same webview, in alternating
//   blocks, also while state events are broadcast at 100 per second.
// Counters: medians and 99th percentiles per call in microseconds (round trips), ms per
// start (cold start), and the ratios to the bare counterpart.
//
// The application uses the real Secret Service: a gnome-keyring of the benchmark's own on a
// private D-Bus session, so the user's keyring is never touched; its caches go to a temporary
// XDG_CACHE_HOME, so neither is the user's cache directory.
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/context/app_context.hpp"
#include "app/context/app_identity.hpp"
#include "app/shell/application.hpp"
#include "app/shell/start_up.hpp"
#include "bench_smoke.hpp"
#include "native/async/runtime.hpp"
#include "platform/secret_service_key_store.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "support/keyring.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLoadReport = "window.addEventListener('load', () => { %s });";

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void report_and_exit(int fd) {
  const std::int64_t now = monotonic_ns();
  if (write(fd, &now, sizeof now) != sizeof now) std::_Exit(3);
  std::_Exit(0);
}

void add_script(WebKitWebView* webview, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(webview), script);
  webkit_user_script_unref(script);
}

std::string load_script(const char* body) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kLoadReport, body);
  return buffer;
}

// Child: the real start-up path; the page's load event arrives as a bridge call.
[[noreturn]] void child_app(int fd) {
  const auto context = ruded::app::build_context_on_thread();
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "bench";
  fs::create_directories(data);
  ruded::platform::GtkShell shell;
  ruded::async::Runtime runtime;
  ruded::platform::SecretServiceKeyStore key_store{std::string(ruded::app::kAppIdentifier)};
  auto application = ruded::app::build_app(false, {.data_directory = data,
                                                   .events = &shell,
                                                   .save_dialog = &shell,
                                                   .executor = runtime.executor(),
                                                   .key_store = key_store});
  auto created = shell.create(context, data, [&](ruded::app::commands::CommandCall& call) {
    if (call.name == "bench_loaded") report_and_exit(fd);
    return application->dispatcher().dispatch(call);
  });
  if (!created) std::_Exit(2);
  add_script(static_cast<WebKitWebView*>(shell.webview()), load_script("window.__RUDED__.core.invoke('bench_loaded');"));
  shell.run_loop();
  std::_Exit(1);
}

// Child: a bare window of the same size loading the same page from files.
[[noreturn]] void child_bare(int fd, const fs::path& page) {
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(2);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer data) {
                     report_and_exit(static_cast<int>(reinterpret_cast<std::intptr_t>(data)));
                   }),
                   reinterpret_cast<gpointer>(static_cast<std::intptr_t>(fd)));
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  add_script(webview, load_script("window.webkit.messageHandlers.bench.postMessage(1);"));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  const std::string uri = "file://" + page.string();
  webkit_web_view_load_uri(webview, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(1);
}

// The packed pages written out as files, for the bare window.
fs::path unpacked_pages(const fs::path& root) {
  const auto context = ruded::app::context::build_context();
  for (const auto& asset : context.assets.entries()) {
    const fs::path file = root / "pages" / fs::path(asset.path).relative_path();
    fs::create_directories(file.parent_path());
    const auto bytes = context.assets.get(asset.path);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
  }
  return root / "pages" / "author.html";
}

// One cold start: a fresh process of this binary as the child, exec'd so that it loads
// and links like a real start; it is killed once it has reported.
double cold_start_ms(bool app, const fs::path& page, const fs::path& data_home) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const std::int64_t start = monotonic_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("RUDED_BENCH_CHILD", app ? "app" : "bare", 1);
    setenv("RUDED_BENCH_FD", std::to_string(pipe_fds[1]).c_str(), 1);
    setenv("RUDED_BENCH_PAGE", page.c_str(), 1);
    execl("/proc/self/exe", "ruded_shell_bench", static_cast<char*>(nullptr));
    std::_Exit(4);
  }
  close(pipe_fds[1]);
  std::int64_t loaded = 0;
  ssize_t got = -1;
  do {
    got = read(pipe_fds[0], &loaded, sizeof loaded);
  } while (got < 0 && errno == EINTR);  // a signal to this process is no answer of the child
  const int read_errno = got < 0 ? errno : 0;
  const bool read_ok = got == sizeof loaded;
  close(pipe_fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_ok) {
    // How the child ended tells a crash from a start that never reached its page.
    std::fprintf(stderr, "the %s child did not report: read %zd (errno %d), %s %d\n", app ? "app" : "bare", got,
                 read_errno, WIFSIGNALED(status) ? "signal" : "exit code",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
  return read_ok ? static_cast<double>(loaded - start) / 1e6 : -1;
}

struct ColdStarts {
  std::vector<double> app;
  std::vector<double> bare;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// xvfb-run's X server resets whenever its last client leaves and refuses the clients that
// connect meanwhile. Between two children nothing else is connected, so the next child
// could find no display; while this process stays connected, the server never resets.
bool hold_display() {
  static GdkDisplay* const display = gdk_display_open(nullptr);
  return display != nullptr;
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
  if (!hold_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const fs::path root = fs::temp_directory_path() / ("ruded-bench-" + std::to_string(getpid()));
  const fs::path page = unpacked_pages(root);
  ColdStarts starts;
  for (auto _ : state) {
    // Alternate, so both see the same machine load; the webview data starts empty each time.
    fs::remove_all(root / "data");
    const double app = cold_start_ms(true, page, root / "data");
    fs::remove_all(root / "data");
    const double bare = cold_start_ms(false, page, root / "data");
    if (app < 0 || bare < 0) {
      state.SkipWithError("a child did not report its load event (is there an X display?)");
      break;
    }
    starts.app.push_back(app);
    starts.bare.push_back(bare);
    state.SetIterationTime(app / 1000);
  }
  fs::remove_all(root);
  state.counters["app_ms"] = median(starts.app);
  state.counters["bare_ms"] = median(starts.bare);
  state.counters["ratio"] = median(starts.app) / std::max(median(starts.bare), 1e-9);
}
BENCHMARK(BM_ColdStartToFirstPaint)
    ->Iterations(ruded::bench::measured(15))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- Round trips in one webview ---------------------------------------------------------

// Native arrival times of the timed calls, with their kind (true: invoke): the gap between
// two consecutive arrivals of one kind is one whole round trip (reply to the page, promise
// settled, next call posted), measured with the monotonic clock; the page's own clock is
// too coarse for it.
std::vector<std::pair<bool, std::int64_t>>& arrivals() {
  static std::vector<std::pair<bool, std::int64_t>> times;
  return times;
}

struct Session {
  ruded::platform::GtkShell shell;
  ruded::async::Runtime runtime;
  ruded::platform::SecretServiceKeyStore key_store{std::string(ruded::app::kAppIdentifier)};
  std::unique_ptr<ruded::app::Application> application;
  ruded::app::context::AppContext context = ruded::app::context::build_context();
  fs::path data;
  WebKitWebView* webview = nullptr;
};

Session* session() {
  static Session* created = [] {
    auto* s = new Session();
    s->data = fs::temp_directory_path() / ("ruded-bench-rt-" + std::to_string(getpid()));
    fs::create_directories(s->data);
    s->application = ruded::app::build_app(false, {.data_directory = s->data,
                                                   .events = &s->shell,
                                                   .save_dialog = &s->shell,
                                                   .executor = s->runtime.executor(),
                                                   .key_store = s->key_store});
    auto created_shell = s->shell.create(s->context, s->data, [s](ruded::app::commands::CommandCall& call) {
      if (call.name == "v1_contract_info") arrivals().emplace_back(true, monotonic_ns());
      return s->application->dispatcher().dispatch(call);
    });
    if (!created_shell) return static_cast<Session*>(nullptr);
    s->webview = static_cast<WebKitWebView*>(s->shell.webview());
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(s->webview);
    g_signal_connect(content, "script-message-with-reply-received::benchEcho",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       arrivals().emplace_back(false, monotonic_ns());
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchEcho", nullptr);
    while (webkit_web_view_is_loading(s->webview) || webkit_web_view_get_estimated_load_progress(s->webview) < 1.0) {
      g_main_context_iteration(nullptr, TRUE);
    }
    return s;
  }();
  return created;
}

// Runs an async function body in the page and returns its JSON result.
nlohmann::json run_in_page(const std::string& body) {
  Session* s = session();
  struct Result {
    bool done = false;
    std::string json;
  } result;
  webkit_web_view_call_async_javascript_function(
      s->webview, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), async, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_json(value, 0);
          out->json = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          out->json = "null";
          g_clear_error(&error);
        }
        out->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  return nlohmann::json::parse(result.json, nullptr, false);
}

// Blocks of 100 echoes and 100 invokes, alternating, so that both see the same machine load.
const std::string kCallLoop = R"JS(
  for (let block = 0; block < 10; block += 1) {
    for (let i = 0; i < 101; i += 1) await ECHO;
    for (let i = 0; i < 101; i += 1) await INVOKE;
  }
  return 1;)JS";

struct RoundTrips {
  std::vector<double> echo;
  std::vector<double> invoke;
};

constexpr const char* kInvoke = "window.__RUDED__.core.invoke('v1_contract_info')";
constexpr const char* kEcho = "window.webkit.messageHandlers.benchEcho.postMessage('v1_contract_info')";

// A gift_changed-sized state event body.
std::string state_event_body() {
  nlohmann::ordered_json id = nlohmann::ordered_json::array();
  for (int i = 0; i < 32; ++i) id.push_back(i + 1);
  nlohmann::ordered_json reservation = {{"reservation_id", id}, {"recipient_id", id}, {"status", "reserved"}};
  nlohmann::ordered_json intent = {{"intent_id", id},        {"ledger_id", id},
                                   {"publisher_id", id},     {"chapter_id", id},
                                   {"selected_total", 5},    {"committed_recipients", 5},
                                   {"confirmed_total", 0},   {"reservations", {reservation, reservation}}};
  return nlohmann::ordered_json({{"event", "gift_changed"}, {"payload", {{"intent", intent}}}}).dump();
}

RoundTrips timed_calls() {
  std::string body = kCallLoop;
  body.replace(body.find("ECHO"), 4, kEcho);
  body.replace(body.find("INVOKE"), 6, kInvoke);
  arrivals().clear();
  (void)run_in_page(body);
  RoundTrips out;
  const auto& times = arrivals();
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i].first != times[i - 1].first) continue;  // a block boundary
    const double micros = static_cast<double>(times[i].second - times[i - 1].second) / 1e3;
    (times[i].first ? out.invoke : out.echo).push_back(micros);
  }
  return out;
}

void round_trips(benchmark::State& state, bool with_events) {
  Session* s = session();
  if (s == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  (void)run_in_page("await window.__RUDED__.event.listen('ruded://v1/state', () => {}); return 1;");
  guint timer = 0;
  if (with_events) {
    timer = g_timeout_add(10, +[](gpointer) -> gboolean {
      static const std::string body = state_event_body();
      (void)session()->shell.emit("ruded://v1/state", body);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  RoundTrips all;
  for (auto _ : state) {
    auto times = timed_calls();
    double total = 0;
    for (double t : times.invoke) total += t;
    state.SetIterationTime(total / 1e6);
    all.echo.insert(all.echo.end(), times.echo.begin(), times.echo.end());
    all.invoke.insert(all.invoke.end(), times.invoke.begin(), times.invoke.end());
  }
  if (timer != 0) g_source_remove(timer);
  state.counters["echo_median_us"] = median(all.echo);
  state.counters["invoke_median_us"] = median(all.invoke);
  state.counters["median_ratio"] = median(all.invoke) / std::max(median(all.echo), 1e-9);
  state.counters["echo_p99_us"] = percentile(all.echo, 0.99);
  state.counters["invoke_p99_us"] = percentile(all.invoke, 0.99);
  state.counters["p99_ratio"] = percentile(all.invoke, 0.99) / std::max(percentile(all.echo, 0.99), 1e-9);
}

// Manual time: the invokes' own round trips.
void BM_InvokeVersusEcho(benchmark::State& state) { round_trips(state, false); }
void BM_InvokeVersusEchoWithEvents(benchmark::State& state) { round_trips(state, true); }
BENCHMARK(BM_InvokeVersusEcho)->Iterations(ruded::bench::measured(3))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeVersusEchoWithEvents)
    ->Iterations(ruded::bench::measured(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv("RUDED_BENCH_CHILD")) {
    const int fd = std::atoi(std::getenv("RUDED_BENCH_FD"));
    if (std::string_view(child) == "app") child_app(fd);
    child_bare(fd, std::getenv("RUDED_BENCH_PAGE"));
  }
  // The windows' caches (the application's web cache is per data folder, and each run has
  // fresh data folders) go to a directory of the run's own, never into the user's ~/.cache;
  // the children inherit it.
  const fs::path cache_home = fs::temp_directory_path() / ("ruded-bench-cache-" + std::to_string(getpid()));
  setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  // Before GTK or libsecret look at the session bus; the children inherit it.
  (void)ruded::testing::PrivateKeyring::instance();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(cache_home, ignored);
  return 0;
}
