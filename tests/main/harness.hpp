// Test harness for the real window: a private X server (Xvfb), the test
// build of velk started inside its own D-Bus session with HOME and the XDG
// folders in a temporary folder, and a WebKitWebDriver session attached to
// it. Everything started here is stopped (its whole process group) when its
// owner goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk_test {

// One child process in a process group of its own.
class Child {
public:
  // `keep_fd` stays open in the child (for Xvfb's -displayfd).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log_file, int keep_fd = -1);
  ~Child(); // kills the group and reaps
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Exit status once it has exited within `limit`; none on time-out or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

private:
  int pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// Xvfb on a free display number.
class Xvfb {
public:
  Xvfb();
  const std::string& display() const { return display_; }

private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

// A free TCP port on 127.0.0.1 (asked from the kernel).
int free_port();

struct WebDriverReply {
  int status = 0;
  nlohmann::json value;
};

// How the program is started around its own environment.
struct WindowOptions {
  // The command the program runs inside (its private D-Bus session).
  std::vector<std::string> session = {"dbus-run-session", "--"};
  // Added to window_env's, replacing entries of the same name.
  std::map<std::string, std::string> env;
};

// velk_automated with a WebDriver session.
class DrivenWindow {
public:
  DrivenWindow(const Xvfb& x, const std::filesystem::path& home, const std::filesystem::path& program,
               const WindowOptions& options = {});
  ~DrivenWindow();

  // Runs `body` in the page as an async script: `body` gets `done` and must
  // call it with the result.
  nlohmann::json run_async(const std::string& body);
  nlohmann::json run_sync(const std::string& body);
  // A command through the page's bridge: {"ok": value} or {"err": text}.
  nlohmann::json command(const std::string& name, const nlohmann::json& args);
  // Sends quit_app without waiting for a reply (the program ends first).
  void quit();
  std::string screenshot_png();
  std::string url();
  WebDriverReply request(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

  // The page's own elements, as a user reaches them: WebDriver element
  // references found by XPath, real pointer clicks and key presses.
  std::optional<std::string> find(const std::string& xpath);
  // The element a page script (run_sync's `body`) returns.
  std::optional<std::string> find_by_script(const std::string& body);
  // False when the element is gone, hidden or covered by another.
  bool click(const std::string& element);
  bool send_keys(const std::string& element, const std::string& keys);

  Child& program() { return *program_; }
  void end_session(); // closes the driver session without touching the window

private:
  std::unique_ptr<Child> program_;
  std::unique_ptr<Child> driver_;
  int driver_port_ = 0;
  std::string session_;
};

// Environment of the program: the X display, HOME and XDG folders under
// `home`, nothing of the test runner's own session.
std::map<std::string, std::string> window_env(const std::string& display, const std::filesystem::path& home);

// Sends the window manager's close request (WM_DELETE_WINDOW) to the
// top-level window titled `title`. False when no such window exists.
bool request_close(const std::string& display, const std::string& title);

// Process ids whose parent is `pid`.
std::vector<int> children_of(int pid);
// Descendants of `pid` whose command name starts with `comm`.
std::vector<int> descendants_named(int pid, const std::string& comm);

} // namespace velk_test
