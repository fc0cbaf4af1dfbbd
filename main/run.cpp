// Program start, in order: logger, engine front, shell with its plug-ins,
// managed state and command handler, the application context (built on an
// 8 MiB thread), then the event loop.
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "glyphbox/glyphbox.hpp"
#include "lib/command_bodies.hpp"
#include "lib/engine_front.hpp"
#include "lib/platform/icon_lookup.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"

namespace velk_lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "velk: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailure);
}

struct ContextJob {
  const context::AssetTable* assets;
  std::optional<context::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = context::build_context(*job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}

// Runs the context builder on a named thread with an 8 MiB stack and waits.
context::AppContext build_context_on_thread(const context::AssetTable& assets) {
  ContextJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fail_start(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    if (!job.failure.empty()) std::fprintf(stderr, "velk: %s\n", job.failure.c_str());
    fail_start("the generated application context failed during creation");
  }
  return std::move(*job.context);
}

} // namespace

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void run() {
  ignore_broken_pipe();
  // 1. Logger.
  log::init(log::Timestamps::milliseconds);

  // 2-3. Engine front; the line goes straight to standard error.
  const char* backend_var = std::getenv("VELKVPN_BACKEND");
  const EngineMode mode =
      engine_mode_from(backend_var ? std::optional<std::string_view>(backend_var) : std::nullopt);
  std::fprintf(stderr, "%s\n", engine_choice_line(mode).c_str());
  std::fflush(stderr);
  auto engine = make_engine_front(mode);

  // 4. Shell and its plug-ins, in order.
  auto app = std::make_shared<AppHandle>();
  shell::Shell shell(app);
  shell.add_plugin(shell::make_opener_plugin(std::make_shared<shell::GioUrlOpener>()));
  shell.add_plugin(shell::make_dialog_plugin());
  shell.add_plugin(shell::make_autostart_plugin());

  // 5. Managed state: the engine-front holder, and the icon look-up.
  app->state.manage(std::make_shared<vpn::EngineFrontHolder>(engine));
  app->state.manage(std::make_shared<IconLookup>(
      IconLookup{[](const std::string& path,
                    std::int32_t size) -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto bytes = glyphbox::get_icon(path, size);
        if (!bytes) return std::unexpected(bytes.error().diagnostic());
        return std::move(*bytes);
      }}));

  // 6. The command handler.
  shell.set_command_handler(CommandHandler(app, default_bodies()));

  // 7. The application context, on its own thread.
  const context::AppContext context = build_context_on_thread(context::embedded_assets());

  // 8. The event loop.
  auto code = shell.run(context);
  if (!code) fail_start(fmt::format("running the application failed: {}", code.error()));
  // End now: tasks still waiting (a sign-in, a connect) must not hold the
  // exit up, and the engine front is never torn down.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*code);
}

} // namespace velk_lib
