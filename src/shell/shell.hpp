// The window shell: GTK 3 window "main" with one WebKitGTK view showing the
// page from the embedded asset table, the command bridge (bridge.hpp), the
// plug-ins and the close and focus events.
//
// Program start builds it in steps (plug-ins, managed state, the command
// handler), then run() initialises the plug-ins in the order they were
// added, opens the window and runs the GTK main loop on the calling thread
// until the window closes or the program is asked to exit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "lib/handler/app_handle.hpp"
#include "lib/handler/command_handler.hpp"

namespace velk_lib::shell {

class Shell;

// A plug-in of the shell: named commands "plugin:NAME|COMMAND" for the page,
// an optional script put into the page before its own scripts run, and an
// initialisation step when the shell starts.
class Plugin {
public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs on the main thread when the shell starts, in the order the plug-ins
  // were added; a failure stops the shell from starting.
  virtual std::expected<void, std::string> init(Shell& shell) = 0;
  // Runs on the main thread; `reply` may be called later, exactly once.
  // Answers false for a command it does not have.
  virtual bool handle(std::string_view command, const nlohmann::json& args, CommandReply reply) = 0;
  virtual std::string page_script() const { return {}; }
};

// Called with the shell's web context and view in test builds that allow
// WebDriver automation; absent in the shipped program.
struct AutomationHook {
  // Asked before the view exists: whether this run is driven by automation.
  std::function<bool()> enabled;
  // Called with the WebKitWebContext* once, before the view is created; the
  // hook connects "automation-started" and hands out `view_ref()`.
  std::function<void(void* web_context, Shell& shell)> attach;
};
void set_automation_hook(AutomationHook hook);

class Shell {
public:
  explicit Shell(std::shared_ptr<AppHandle> app);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_command_handler(CommandHandler handler);

  // Initialises GTK and the plug-ins, opens the window and runs the main
  // loop. Answers the exit code (0 when the window closed, the requested
  // code after request_exit), or the reason the shell could not start.
  std::expected<int, std::string> run(const context::AppContext& context);

  // Leaves the main loop and ends with `code`. Any thread.
  void request_exit(int code);

  // Sends an event to the page (see bridge.hpp). Main thread.
  void emit(std::string_view event, const nlohmann::json& payload);

  AppHandle& app() { return *app_; }
  const context::AppContext* context() const { return context_; }

  // The shell's GTK objects, for the automation hook and tests (opaque here
  // so this header needs no GTK).
  void* web_view() const { return view_; }
  void* window() const { return window_; }

  struct Impl;

private:
  friend struct Impl;
  std::shared_ptr<AppHandle> app_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::optional<CommandHandler> handler_;
  const context::AppContext* context_ = nullptr;
  void* window_ = nullptr;
  void* view_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

} // namespace velk_lib::shell
