// The page side of the end-to-end journey, run by journey_test inside the
// test bed's client namespace (as root, like the rest of the bed): a private
// X server, the window program with WebDriver automation, and each step
// checked by the page's visible text, with a screenshot kept per step
// (E2E_ARTIFACTS). The page is used as a person uses it: WebDriver finds its
// controls by their visible text or accessible name, clicks them with the
// pointer and types with the keyboard; nothing goes through the bridge.
//
// Set by journey_test: E2E_VELK (the program), E2E_SESSION ("keyring" for a
// real gnome-keyring on the window's D-Bus session, else none), E2E_HOME (a
// home folder that outlives this run, else a fresh one), E2E_RESOLV (the
// client's resolver file), VELKVPN_SOCKET_PATH (the service in the bed).
#include <arpa/inet.h>
#include <signal.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace {

using velk_test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A host of the bed's internet beyond every local network (a documentation
// address, served by journey_test): the kill switch lets the private ranges
// through, so only traffic to such a host shows what it drops.
constexpr const char* k_far_host = "198.51.100.1";
constexpr const char* k_client_addr = "10.77.1.2";
constexpr const char* k_server_addr = "10.77.2.2";
constexpr const char* k_client_link = "tbc0";
constexpr const char* k_enter = "\xee\x80\x87"; // WebDriver's Enter key, U+E007
// Control-A, then every modifier released (U+E009 "a" U+E000).
constexpr const char* k_select_all =
    "\xee\x80\x89"
    "a"
    "\xee\x80\x80";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// An XPath string literal for any text (quotes of both kinds included).
std::string literal(const std::string& s) {
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  for (std::size_t q; (q = s.find('\'', start)) != std::string::npos; start = q + 1)
    out += "'" + s.substr(start, q - start) + "', \"'\", ";
  return out + "'" + s.substr(start) + "')";
}

// Bytes of the first size the "Data In / Out" card shows ("1.5 KB" ...); -1 when none.
double first_size(const std::string& text) {
  static const std::regex size(R"(([0-9]+(?:\.[0-9]+)?) (B|KB|MB|GB)\b)");
  std::smatch m;
  if (!std::regex_search(text, m, size)) return -1;
  const double unit = m[2] == "B"    ? 1
                      : m[2] == "KB" ? 1024.0
                      : m[2] == "MB" ? 1024.0 * 1024
                                     : 1024.0 * 1024 * 1024;
  return std::stod(m[1]) * unit;
}

// The errno of a UDP datagram sent straight out of the LAN device, past the
// tunnel's routes (0 when it left): what a leak outside the tunnel would be.
int send_outside_tunnel() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, k_client_link,
               static_cast<socklen_t>(std::strlen(k_client_link)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  ::inet_pton(AF_INET, k_far_host, &to.sin_addr);
  const char payload[] = "velk";
  const ssize_t n = ::sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = n < 0 ? errno : 0;
  ::close(s);
  return error;
}

// What the internet host sees as the source of a request along the routes
// (through the tunnel while it is up); empty when it does not answer.
std::string source_address() {
  velk_lib::process::Options o;
  o.timeout = 10s;
  auto r = velk_lib::process::run(
      {"curl", "-s", "--max-time", "5", std::string("http://") + k_far_host + "/ip"}, o);
  return r && r->success() ? std::string(velk_lib::text::trim(r->out)) : std::string();
}

// Moves `bytes` through whatever carries the client's traffic now.
bool download(int bytes) {
  velk_lib::process::Options o;
  o.timeout = 20s;
  auto r = velk_lib::process::run({"curl", "-s", "-o", "/dev/null", "--max-time", "15",
                                   std::string("http://") + k_far_host + "/bytes/" + std::to_string(bytes)},
                                  o);
  return r && r->success();
}

class Steps : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    shots = fs::path(env_or("E2E_ARTIFACTS", "/tmp")) / "e2e" / test;
    fs::create_directories(shots);
    for (const auto& e : fs::directory_iterator(shots)) fs::remove(e.path());
    home = env_or("E2E_HOME", "").empty() ? own_home.path() : fs::path(env_or("E2E_HOME", ""));
    open();
  }

  void open() {
    velk_test::WindowOptions o;
    o.session = {"dbus-run-session", "--config-file=" SESSION_BUS_CONF, "--"};
    if (env_or("E2E_SESSION", "") == "keyring") o.session.insert(o.session.end(), {"sh", WITH_KEYRING});
    o.env["VELKVPN_SOCKET_PATH"] = env_or("VELKVPN_SOCKET_PATH", "");
    o.env["VELK_LOG"] = "debug";
    window = std::make_unique<velk_test::DrivenWindow>(x, home, env_or("E2E_VELK", ""), o);
  }

  // Closes the window as the window manager would, confirms with `confirm`
  // in the confirmation titled `title`, and expects the program to end with 0.
  void close_with(const std::string& shot, const std::string& title, const std::string& confirm) {
    if (!velk_test::request_close(x.display(), "Velk")) stop("no window to close");
    step(shot, title);
    // One click only: the program ends while it answers, so the click's own
    // reply may be lost.
    const auto button = control(confirm);
    if (!button) stop("no \"" + confirm + "\" in the close confirmation");
    window->click(*button);
    EXPECT_EQ(window->program().wait_exit(20s), std::optional<int>(0)) << log_tail();
    window.reset();
  }

  // What the window shows as text (innerText: rendered, hidden parts left out).
  std::string page_text() {
    const auto shown = window->run_sync("return document.body.innerText;");
    return shown.is_string() ? shown.get<std::string>() : std::string();
  }
  std::string text_of(const std::string& css) {
    const auto shown = window->run_sync("const e = document.querySelector(" + nlohmann::json(css).dump() +
                                        "); return e ? e.innerText.trim() : '';");
    return shown.is_string() ? shown.get<std::string>() : std::string();
  }
  bool present(const std::string& xpath) { return window->find(xpath).has_value(); }

  // Waits (at most `limit`) until `ready` holds.
  template <class F>
  static bool eventually(F ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (ready()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  // The first control whose accessible name is `label` or whose shown text
  // (innerText: what is rendered, hidden parts left out) is `label`, or with
  // `partly` holds it.
  std::optional<std::string> control(const std::string& label, bool partly = false) {
    return window->find_by_script("const label = " + nlohmann::json(label).dump() +
                                  ", partly = " + (partly ? "true" : "false") + R"js(;
      return [...document.querySelectorAll('button, a, [role=button], [role=switch], [role=menuitem]')].find(e => {
        const shown = e.innerText.trim();
        return (!partly && e.getAttribute('aria-label') === label) || (partly ? shown.includes(label) : shown === label);
      }) || null;)js");
  }
  // Presses the control labelled `label` (retried while it is not yet there,
  // disabled or covered, at most `limit`).
  void press(const std::string& label, bool partly = false, std::chrono::milliseconds limit = 10s) {
    const bool pressed = eventually(
        [&] {
          auto el = control(label, partly);
          return el && window->click(*el);
        },
        limit);
    if (!pressed) stop("cannot press \"" + label + "\"");
  }
  // Clicks into the field with element id `id` and types `keys` there,
  // with `over` first selecting what it holds so that `keys` replace it.
  void type(const std::string& id, const std::string& keys, bool over = false) {
    auto el = window->find("//*[@id=" + literal(id) + "]");
    if (!el) stop("no field " + id);
    if (!window->click(*el)) stop("cannot focus " + id);
    if (over && !window->send_keys(*el, k_select_all)) stop("cannot select in " + id);
    if (!window->send_keys(*el, keys)) stop("cannot type into " + id);
  }

  // Ends the journey here: a later step makes no sense after a failed one.
  [[noreturn]] void stop(const std::string& why) {
    ADD_FAILURE() << why << "\npage: " << page_text() << log_tail();
    throw std::runtime_error("the journey stopped");
  }

  void shot(const std::string& name) {
    // Finite animations (a dialog fading in) end first, so the picture shows
    // the settled page; the endless ones (pulse, glow) never do.
    eventually(
        [&] {
          return window->run_sync(R"js(return document.getAnimations().every(a =>
        a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);)js") == true;
        },
        2s);
    // Two frames painted after that: the picture is of this page, not the last one drawn.
    window->run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const auto png = velk_lib::base64::decode(window->screenshot_png());
    if (!png || png->size() < 2000) stop(name + ": no screenshot");
    std::ofstream(shots / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  // One step of the journey: the page shows `text` within `limit`; a
  // screenshot either way.
  void step(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 15s) {
    const bool seen = eventually([&] { return page_text().find(text) != std::string::npos; }, limit);
    shot(name);
    if (!seen) stop(name + ": the page does not show \"" + text + "\"");
  }
  void step_without(const std::string& text) {
    EXPECT_EQ(page_text().find(text), std::string::npos) << "the page shows \"" << text << "\"";
  }

  // Whether the store key went to a key file (the fallback) rather than the keyring.
  bool key_file_exists() const {
    for (const auto& e : fs::recursive_directory_iterator(home / "data"))
      if (e.path().filename() == ".master.key") return true;
    return false;
  }

  std::string log_tail() {
    const std::string log = read_file(home / "velk.log");
    return "\nvelk.log (end):\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // The client's routes, rules and resolver: what a disconnect must restore.
  static std::string routes_and_resolver() {
    std::string state;
    for (auto argv : {std::vector<std::string>{"ip", "route", "show", "table", "all"},
                      {"ip", "-6", "route", "show", "table", "all"},
                      {"ip", "rule"},
                      {"ip", "-6", "rule"}}) {
      auto r = velk_lib::process::run(argv);
      state += r ? r->out : r.error();
    }
    return state + "resolver:\n" + read_file(env_or("E2E_RESOLV", "/etc/resolv.conf"));
  }

  static std::string firewall() {
    auto r = velk_lib::process::run({"nft", "list", "ruleset"});
    return r ? r->out + r->err : r.error();
  }

  std::string data_in_out() { return text_of("[data-card='Data In / Out'] [data-part=value]"); }
  std::string kill_switch_on() {
    return "//*[@role='switch' and @aria-label='Kill switch' and @aria-checked='true']";
  }

  // The sign-up of a new account, from the sign-in screen to the dashboard.
  void sign_up(const std::string& email, const std::string& first_shot) {
    press("Sign up");
    step(first_shot + "-sign-up", "Get started with Velk for free");
    type("signup-name", "Trial User");
    type("signup-email", email);
    type("signup-password", "trial-pass");
    type("signup-confirm", std::string("trial-pass") + k_enter);
    step(first_shot + "-code", "Enter the 4-digit code sent to " + email);
    // The code the fake backend "mails" (every account's code is 4242).
    type("otp-code", "4242");
    press("Verify Code");
  }

  // A first start without any Secret Service, up to the sign-in screen.
  void first_start_without_keyring() {
    step("01-welcome", "Welcome to Velk");
    press("Get Started");
    step("02-storage", "Secure storage unavailable");
    press("Continue anyway");
    step("03-sign-in", "Sign in to your Velk account", 60s);
  }

  // From the dashboard, through the server list: the server named `name` in
  // `city`, confirmed, and the dashboard again.
  void pick(const std::string& prefix, const std::string& city, const std::string& name) {
    press("Test bed", true); // the server card
    step(prefix + "-servers", "servers available");
    press("Test bed", true); // the country, then its city
    press(city, true);
    press(name, true);
    step(prefix + "-confirm", "Connect to this server?");
    press("Yes, connect");
  }

  // From an idle dashboard: connected through the server named `city`'s
  // tunnel (its status line `line`), the public address the server's, and
  // the byte counters rising with traffic through the tunnel.
  void expect_connected(const std::string& prefix, const std::string& line, bool counts_bytes) {
    step(prefix + "-connected", "Disconnect", 60s);
    step(prefix + "-status-line", line);
    step(prefix + "-public-address", std::string("Your IP: ") + k_server_addr, 20s);
    EXPECT_EQ(source_address(), k_server_addr) << "traffic does not go through the tunnel";
    if (!counts_bytes) return;
    if (!eventually([&] { return first_size(data_in_out()) > 0; }, 10s))
      stop("no bytes counted: " + data_in_out());
    const double before = first_size(data_in_out());
    if (!download(256 * 1024)) stop("no download through the tunnel");
    EXPECT_TRUE(eventually([&] { return first_size(data_in_out()) >= before + 200 * 1024; }, 10s))
        << "counters did not rise: " << before << " then " << data_in_out();
    // The session clock counts whole seconds: "—" during the first one.
    EXPECT_TRUE(eventually([&] { return text_of("[data-card=Session] [data-part=value]") != "—"; }, 5s))
        << "the session clock did not start";
    EXPECT_NE(text_of("[data-card=Speed] [data-part=value]").find("/s"), std::string::npos);
    shot(prefix + "-counters");
  }

  velk_test::Xvfb x;
  velk_test::TempDir own_home;
  fs::path home, shots;
  std::unique_ptr<velk_test::DrivenWindow> window;
};

// A first start with a working keyring: the welcome, sign-up and code,
// WireGuard from the server list with the kill switch wrapped around it, a
// disconnect that restores the routes and the resolver, and a close. Then a
// restart: still signed in with the server picked last, a connect from the
// dashboard, and a sign-out that ends at the welcome screen.
TEST_F(Steps, KeyringSignUpWireGuardKillSwitchRestart) {
  step("01-welcome", "Welcome to Velk");
  step("01-welcome", "Let's set up secure storage");
  press("Get Started");
  step("02-sign-in", "Sign in to your Velk account");
  step_without("Secure storage unavailable");
  sign_up("new@velk.test", "03");
  step("04-dashboard", "Tap to Connect", 30s);
  step("04-dashboard-account", "new@velk.test");
  step("04-dashboard-address", std::string("Your IP: ") + k_client_addr, 20s);
  EXPECT_FALSE(key_file_exists()) << "the store key is not in the keyring";
  const std::string before = routes_and_resolver();

  // The second WireGuard server, chosen in the server list, connects at once.
  pick("05", "Harbour", "Bed WireGuard B");
  expect_connected("07", "Bed WireGuard B · Harbour, Test bed", true);
  EXPECT_EQ(read_file(env_or("E2E_RESOLV", "/etc/resolv.conf")), "nameserver 10.99.0.1\n");
  EXPECT_EQ(send_outside_tunnel(), 0) << "without the kill switch the LAN device is open";

  // The kill switch, wrapped around a fresh tunnel.
  press("Kill switch");
  step("08-kill-switch-confirm", "Enable kill switch");
  press("Reconnect & enable");
  ASSERT_TRUE(eventually([&] { return present(kill_switch_on()); }, 60s)) << page_text();
  step("09-kill-switch-on", "Disconnect", 60s);
  EXPECT_EQ(send_outside_tunnel(), EPERM) << "traffic outside the tunnel leaves; the firewall:\n"
                                          << firewall();
  EXPECT_EQ(source_address(), k_server_addr) << "traffic inside the tunnel does not pass";

  // Off again, then a disconnect: routes and resolver as before.
  press("Kill switch");
  ASSERT_TRUE(eventually([&] { return !present(kill_switch_on()); }, 15s)) << page_text();
  press("Disconnect");
  step("10-disconnected", "Tap to Connect", 30s);
  step("10-disconnected-address", std::string("Your IP: ") + k_client_addr, 20s);
  EXPECT_EQ(routes_and_resolver(), before);
  EXPECT_EQ(send_outside_tunnel(), 0);
  close_with("11-quit", "Quit Velk?", "Quit");

  // Restart: the session and the last server are still there.
  open();
  step("12-restart-dashboard", "Tap to Connect", 30s);
  step("12-restart-last-server", "Harbour");
  step_without("Sign in to your Velk account");
  press("Tap to Connect");
  expect_connected("13", "Bed WireGuard B · Harbour, Test bed", false);
  // A close while connected asks differently; staying keeps the tunnel.
  ASSERT_TRUE(velk_test::request_close(x.display(), "Velk"));
  step("14-close-connected", "Disconnect and quit Velk?");
  press("Stay connected");
  step("14-stayed", "Disconnect");
  press("Logout");
  step("15-signed-out", "Welcome to Velk", 30s);
  EXPECT_EQ(routes_and_resolver(), before);
  close_with("16-quit", "Quit Velk?", "Quit");
}

// A first start without any Secret Service ("Continue anyway"), Google
// sign-in in a build without its settings, a refused password, then the
// account's own, and WireGuard from the dashboard.
TEST_F(Steps, NoKeyringSignInEveryTunnelKind) {
  first_start_without_keyring();
  // This build has no Google sign-in settings: the page says so and the
  // window goes on (it once ended with "free(): invalid pointer").
  press("Continue with Google");
  if (!eventually([&] { return !text_of("[role=alert]").empty(); }, 20s)) stop("no error line after Google");
  shot("03-google-unconfigured");
  EXPECT_EQ(
      text_of("[role=alert]"),
      "This build has no Google sign-in: configure it with VELK_GOOGLE_CLIENT_ID, VELK_GOOGLE_CLIENT_SECRET, "
      "VELK_GOOGLE_AUTH_ENDPOINT, VELK_GOOGLE_TOKEN_ENDPOINT and VELK_GOOGLE_ISSUER");
  if (!window->program().running()) stop("the window ended after Google sign-in");
  step("03-google-still-sign-in", "Sign in to your Velk account");
  type("login-email", "tester@velk.test");
  type("login-password", std::string("not-the-password") + k_enter);
  step("04-refused", "Incorrect e-mail address or password");
  // Select all (Control-A) and type the right one over it.
  type("login-password", std::string("tester-pass") + k_enter, true);
  step("05-dashboard", "Tap to Connect", 30s);
  step("05-dashboard-account", "tester@velk.test");
  step("05-dashboard-server", "Local");
  EXPECT_TRUE(key_file_exists()) << "no key file after \"Continue anyway\"";
  press("Tap to Connect");
  expect_connected("06", "Bed WireGuard · Local, Test bed", true);
  press("Disconnect");
  step("07-disconnected", "Tap to Connect", 30s);
  const std::string before = routes_and_resolver();

  // The other kinds in turn (only WireGuard counts bytes).
  struct Kind {
    std::string prefix, city, name;
  };
  for (const Kind& k : {Kind{"08", "Dock", "Bed Shadowsocks"}, Kind{"09", "Quay", "Bed OpenVPN"},
                        Kind{"10", "Pier", "Bed OpenConnect"}}) {
    pick(k.prefix, k.city, k.name);
    expect_connected(k.prefix, k.name + " · " + k.city + ", Test bed", false);
    press("Disconnect");
    step(k.prefix + "-disconnected", "Tap to Connect", 30s);
    step(k.prefix + "-disconnected-address", std::string("Your IP: ") + k_client_addr, 20s);
    EXPECT_EQ(routes_and_resolver(), before) << k.name;
  }
  press("Logout");
  step("20-signed-out", "Welcome to Velk", 30s);
  close_with("21-quit", "Quit Velk?", "Quit");
}

// The backend down during sign-in (journey_test starts none): the sign-in
// screen says why, keeps what was typed, and the window still quits cleanly.
TEST_F(Steps, BackendDownAtSignIn) {
  first_start_without_keyring();
  type("login-email", "tester@velk.test");
  type("login-password", std::string("tester-pass") + k_enter);
  if (!eventually([&] { return !text_of("[role=alert]").empty(); }, 60s)) stop("no error line");
  shot("04-backend-down");
  const std::string error = text_of("[role=alert]");
  EXPECT_NE(error.find(env_or("E2E_EXPECT", "?")), std::string::npos) << error;
  step("04-still-sign-in", "Sign in to your Velk account");
  close_with("05-quit", "Quit Velk?", "Quit");
}

// No service running (journey_test starts none): the dashboard shows the
// service client's failure as its state, and a connect fails with it.
TEST_F(Steps, NoServiceAtConnect) {
  step("01-sign-in", "Sign in to your Velk account", 60s);
  type("login-email", "tester@velk.test");
  type("login-password", std::string("tester-pass") + k_enter);
  const std::string no_service = "daemon connect: No such file or directory (os error 2)";
  step("02-dashboard-error", no_service, 30s);
  step("02-dashboard-idle", "Tap to Connect");
  press("Tap to Connect");
  step("03-connecting", "Connecting…");
  // Three attempts (journey_test counts their downloads), then idle again
  // with the text in the status line.
  step("04-connect-failed", "Tap to Connect", 30s);
  EXPECT_EQ(text_of("[data-part=status-line]"), no_service);
  close_with("05-quit", "Quit Velk?", "Quit");
}

// The server stops answering mid-session (journey_test's openvpn server,
// stopped by its pid): "connection lost" on the page, and the kill switch
// holds until the user turns it off.
TEST_F(Steps, ServerGoneWithKillSwitch) {
  first_start_without_keyring();
  type("login-email", "tester@velk.test");
  type("login-password", std::string("tester-pass") + k_enter);
  step("02-dashboard", "Tap to Connect", 30s);
  pick("03", "Quay", "Bed OpenVPN");
  expect_connected("04", "Bed OpenVPN · Quay, Test bed", false);
  press("Kill switch");
  step("05-kill-switch-confirm", "Enable kill switch");
  press("Reconnect & enable");
  if (!eventually([&] { return present(kill_switch_on()); }, 60s)) stop("the kill switch did not come on");
  step("06-kill-switch-on", "Disconnect", 60s);

  ASSERT_EQ(::kill(std::stoi(env_or("E2E_SERVER_PID", "0")), SIGSTOP), 0);
  step("07-connection-lost", "connection lost", 90s);
  step("07-idle", "Tap to Connect");
  EXPECT_TRUE(present(kill_switch_on()));
  EXPECT_EQ(send_outside_tunnel(), EPERM) << "the kill switch let go; the firewall:\n" << firewall();
  EXPECT_EQ(source_address(), "") << "traffic leaves without the tunnel";
  press("Kill switch");
  if (!eventually([&] { return !present(kill_switch_on()); }, 15s)) stop("the kill switch did not go off");
  shot("08-kill-switch-off");
  EXPECT_EQ(send_outside_tunnel(), 0);
  EXPECT_EQ(source_address(), k_client_addr);
  close_with("09-quit", "Quit Velk?", "Quit");
}

} // namespace
