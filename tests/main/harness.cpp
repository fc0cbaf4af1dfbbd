// Processes, X server, WebDriver client and X11 close request of the window
// tests.
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <stdexcept>
#include <thread>

// httplib before Xlib: Xlib's macros (Success, None, ...) would break it.
#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velk_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the real program in a window under test: Xvfb supplies the display, the program and a
// WebKitWebDriver run as children in process groups of their own, and page actions are HTTP
// requests to that driver. The display comes first, then a DrivenWindow, whose constructor returns
// only once a session exists and the page has content; later requests carry that session's id. A
// Child owns its process and ends the whole group when destroyed. The X11 close request and the
// /proc lookups work beside the driver and need no session.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& log_file, int keep_fd) {
  // Strings and pointer arrays are built before the fork, because the child of a threaded program
  // may make only async-signal-safe calls until exec, and allocating is not one. env_text and
  // argv_copy own the bytes that envp and args point into, so they must not change once the
  // pointers are taken.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid: whichever runs first, the group exists before spawn
  // returns, so a later kill of the negated pid finds it.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The copies that dup2 makes on 1 and 2 lack close-on-exec and survive the exec, while log
    // itself closes. If the file cannot be opened, the child keeps the inherited output.
    int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Clearing the flag in the child alone lets this one descriptor through its exec; the parent's
    // copy stays close-on-exec for other children. A negative number means none.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // A failed exec is not reported here: the child ends with 127, which shows later through
  // wait_exit.
  return pid;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& log_file, int keep_fd)
    : pid_(spawn(argv, env, log_file, keep_fd)) {}

Child::~Child() {
  // Guards the negated pids below: with 0, kill would signal the harness's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!reaped_) {
    // The leader gets 40 waits of 50 ms, about 2 s, to end by itself. After that it is killed and
    // waited for, so that no zombie stays behind.
    for (int i = 0; i < 40 && running(); ++i) std::this_thread::sleep_for(50ms);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ::kill(-pid_, SIGKILL); // helpers left in the group
}

// More than a query: it reaps a child that has ended. reaped_ then stops later waits on a pid that
// the kernel may have given to another process. The exit status is stored only for a normal exit,
// not for death by a signal.
bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return false;
  }
  return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // An empty result covers two cases, still running at the limit and ended by a signal; running()
  // tells them apart.
  return reaped_ ? status_ : std::nullopt;
}

Xvfb::Xvfb() {
  // Both ends are close-on-exec. The write end alone is passed as keep_fd, so the server inherits
  // it under the very number that -displayfd names.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"},
      env, "/dev/null", fds[1]);
  ::close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(fds[0], &c, 1);
      // A newline completes the number: "99" and a newline give the display ":99". Zero bytes mean
      // that the server ended, which shows at once because the parent has closed its own copy of
      // the write end.
      if (n <= 0 || c == '\n') break;
      number += c;
    }
  }
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

// Port 0 in the zeroed address lets the kernel pick an unused port at bind, and getsockname reads
// it back. The socket is closed so that the program given the number can listen there.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The map is the child's whole environment, not an addition to the caller's, so the settings and
// folders of the user running the tests do not reach the window.
std::map<std::string, std::string> window_env(const std::string& display, const fs::path& home) {
  for (const char* d : {"data", "config", "cache", "runtime"}) fs::create_directories(home / d);
  // The XDG base directory specification wants the runtime folder open to its owner only.
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"DISPLAY", display},
      {"GDK_BACKEND", "x11"},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"VELK_LOG", "info"},
      {"VELK_LOG_STYLE", "never"},
      {"LANG", "C.UTF-8"},
      // No service listens here, whatever this machine runs.
      {"VELKVPN_SOCKET_PATH", (home / "runtime" / "velkvpnd.sock").string()},
  };
}

DrivenWindow::DrivenWindow(const Xvfb& x, const fs::path& home, const fs::path& program,
                           const WindowOptions& options) {
  // This port ties the two processes together: the program serves its inspector on it and the
  // driver gets it as its target. driver_port_ is a second one, for the requests of this class.
  const int inspector = free_port();
  auto env = window_env(x.display(), home);
  // The caller's values replace the defaults, but the inspector address is set after them and
  // cannot be overridden.
  for (const auto& [k, v] : options.env) env[k] = v;
  env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
  // The session words come before the program, so they can hold a wrapper command with its
  // arguments. program_ then tracks the wrapper; with no words it tracks the program itself.
  std::vector<std::string> argv = options.session;
  argv.push_back(program.string());
  argv.push_back("--automation");
  program_ = std::make_unique<Child>(argv, env, home / "velk.log");
  driver_port_ = free_port();
  driver_ = std::make_unique<Child>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(driver_port_),
                               "--target=127.0.0.1:" + std::to_string(inspector)},
      env, home / "driver.log");
  // Both start in their own time: retry the session until it is made.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && session_.empty()) {
    std::this_thread::sleep_for(200ms);
    // Once the program has ended no session can come, so this fails at once instead of after 30 s.
    // A driver that is not listening yet only gives status 0 below, which leads to another try.
    if (!program_->running()) throw std::runtime_error("velk ended before the session started");
    auto reply = request("POST", "/session", {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}});
    if (reply.status == 200 && reply.value.contains("sessionId"))
      session_ = reply.value["sessionId"].get<std::string>();
  }
  // A throw from the constructor skips the destructor, but the two unique_ptr members are still
  // destroyed and end their processes.
  if (session_.empty()) throw std::runtime_error("no WebDriver session within 30 s");
  // The page has loaded and its script has run once the root holds content.
  // Asked as an async script, the kind the bridge's commands use: a test's
  // first async script, sent just after a sync probe saw the page, has been
  // refused with a bare "unknown error", so a test starts only once this
  // kind runs too.
  for (int i = 0; i < 100; ++i) {
    auto ready = request("POST", "/session/" + session_ + "/execute/async",
                         {{"script",
                           "const done = arguments[arguments.length - 1];\n"
                           "done(document.readyState === 'complete' && "
                           "!!document.getElementById('root') && "
                           "document.getElementById('root').childElementCount > 0);"},
                          {"args", nlohmann::json::array()}});
    if (ready.status == 200 && ready.value == true) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("the page did not render within 10 s");
}

DrivenWindow::~DrivenWindow() {
  // The explicit resets fix the order, driver before program, whatever the order of the members.
  driver_.reset();
  program_.reset();
}

void DrivenWindow::end_session() {
  if (!session_.empty()) request("DELETE", "/session/" + session_);
  session_.clear();
}

WebDriverReply DrivenWindow::request(const std::string& method, const std::string& path,
                                     const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", driver_port_);
  client.set_connection_timeout(2s);
  client.set_read_timeout(30s);
  // WebDriver wants a JSON object with every POST, so a null body, as click sends, goes out as {}.
  httplib::Result r = method == "GET" ? client.Get(path)
                      : method == "DELETE"
                          ? client.Delete(path)
                          : client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  // Status 0 stands for no HTTP answer, such as a refused connection or a timeout. Callers that
  // compare with 200 treat it like any other failure.
  if (!r) return {0, nullptr};
  WebDriverReply reply{r->status, nullptr};
  // The last argument turns parse exceptions off, so a body that is not JSON leaves the value
  // null. WebDriver wraps results and errors alike in "value", which is unwrapped here for all
  // callers.
  auto parsed = nlohmann::json::parse(r->body, nullptr, false);
  if (!parsed.is_discarded() && parsed.contains("value")) reply.value = parsed["value"];
  return reply;
}

// WebDriver passes its callback as the last script argument, and the line put before the body
// names it done. The body must call done, or the request fails by timeout and this throws.
nlohmann::json DrivenWindow::run_async(const std::string& body) {
  auto reply = request("POST", "/session/" + session_ + "/execute/async",
                       {{"script", "const done = arguments[arguments.length - 1];\n" + body},
                        {"args", nlohmann::json::array()}});
  if (reply.status != 200) throw std::runtime_error("script failed: " + reply.value.dump());
  return reply.value;
}

nlohmann::json DrivenWindow::run_sync(const std::string& body) {
  auto reply = request("POST", "/session/" + session_ + "/execute/sync",
                       {{"script", body}, {"args", nlohmann::json::array()}});
  // Null can mean a failed request or a script that returned nothing; callers cannot tell which.
  if (reply.status != 200) return nullptr;
  return reply.value;
}

nlohmann::json DrivenWindow::command(const std::string& name, const nlohmann::json& args) {
  // JSON text is also a valid script expression, so the message goes into the source without
  // further escaping. A rejected command comes back as an object with err, not as an exception;
  // only a failed script throws. An undefined result becomes null because JSON would drop the ok
  // key.
  const std::string message = nlohmann::json{{"cmd", name}, {"args", args}}.dump();
  return run_async("window.webkit.messageHandlers.velk.postMessage(" + message +
                   ").then(v => done({ ok: v === undefined ? null : v }), "
                   "e => done({ err: e instanceof Error ? e.message : String(e) }));");
}

void DrivenWindow::quit() {
  // The script returns without waiting for the command's promise, since the program may be gone
  // before an answer comes. A lost reply is ignored here, where run_async would throw.
  run_sync(
      "window.webkit.messageHandlers.velk.postMessage({ cmd: 'quit_app', args: {} })"
      ".catch(() => {}); return null;");
}

// The text is returned as the driver sends it, which WebDriver defines as base64, not raw PNG
// bytes. Empty means failure.
std::string DrivenWindow::screenshot_png() {
  auto reply = request("GET", "/session/" + session_ + "/screenshot");
  if (reply.status != 200 || !reply.value.is_string()) return {};
  return reply.value.get<std::string>();
}

namespace {
// The W3C name of an element reference in WebDriver replies.
constexpr const char* k_element_key = "element-6066-11e4-a52e-4f735466cecf";
} // namespace

std::optional<std::string> DrivenWindow::find(const std::string& xpath) {
  auto reply = request("POST", "/session/" + session_ + "/element", {{"using", "xpath"}, {"value", xpath}});
  if (reply.status != 200 || !reply.value.is_object() || !reply.value.contains(k_element_key))
    return std::nullopt;
  return reply.value[k_element_key].get<std::string>();
}

// A script that returns a DOM node is answered with an object holding the element key, so the body
// must return a single node, not a list.
std::optional<std::string> DrivenWindow::find_by_script(const std::string& body) {
  const nlohmann::json found = run_sync(body);
  if (!found.is_object() || !found.contains(k_element_key)) return std::nullopt;
  return found[k_element_key].get<std::string>();
}

bool DrivenWindow::click(const std::string& element) {
  return request("POST", "/session/" + session_ + "/element/" + element + "/click").status == 200;
}

bool DrivenWindow::send_keys(const std::string& element, const std::string& keys) {
  return request("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", keys}})
             .status == 200;
}

std::string DrivenWindow::url() {
  auto reply = request("GET", "/session/" + session_ + "/url");
  return reply.value.is_string() ? reply.value.get<std::string>() : std::string();
}

namespace {

// Looks at a window before its children; depth is the number of levels still allowed below it.
// Called with 2 on the root, it reaches grandchildren, such as a window inside a window manager's
// frame.
Window find_titled(Display* d, Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  if (depth == 0) return 0;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, kids[i], title, depth - 1);
  if (kids) XFree(kids);
  return found;
}

} // namespace

bool request_close(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window w = find_titled(d, DefaultRootWindow(d), title, 2);
  if (w) {
    // This is the message a window manager sends for its close button. It asks the program to
    // close the window, so the program's own close handling runs, which destroying the window from
    // outside would bypass.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  // True means that a window with the title was found and sent the request, not that it has
  // closed.
  return w != 0;
}

std::vector<int> children_of(int pid) {
  std::vector<int> kids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or a closing one, so the
    // search runs from the right. In "12 (a) b) S 7" the rest is "S 7": state S, parent 7. A
    // process that ended meanwhile gives an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) kids.push_back(std::stoi(name));
  }
  return kids;
}

std::vector<int> descendants_named(int pid, const std::string& comm) {
  // The walk starts at the children, so pid itself is never reported.
  std::vector<int> found, queue = children_of(pid);
  while (!queue.empty()) {
    int p = queue.back();
    queue.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(in, name);
    // Linux cuts comm to 15 characters, "WebKitNetworkProcess" to "WebKitNetworkPr", so a longer
    // name passed in cannot match. The prefix test allows shorter ones.
    if (name.starts_with(comm)) found.push_back(p);
    // Children are followed whether or not their parent matched, so a match below a wrapper
    // process is found too.
    for (int k : children_of(p)) queue.push_back(k);
  }
  return found;
}

} // namespace velk_test
