// The real window under Xvfb: velk (test build) in its own D-Bus session
// with a temporary HOME, driven by WebKitWebDriver.
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "harness.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace velk_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Window : public ::testing::Test {
protected:
  static void SetUpTestSuite() { x_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  std::unique_ptr<DrivenWindow> open(const fs::path& home) {
    return std::make_unique<DrivenWindow>(*x_, home, VELK_AUTOMATED);
  }
  // Polls a page expression until it is true, at most `limit`.
  static bool eventually(DrivenWindow& w, const std::string& expr, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (w.run_sync("return !!(" + expr + ");") == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Keeps what the window shows in the artifact folder.
  static void save_screenshot(DrivenWindow& w, const std::string& name) {
    const std::string png64 = w.screenshot_png();
    ASSERT_FALSE(png64.empty());
    auto png = velk_lib::base64::decode(png64);
    ASSERT_TRUE(png);
    fs::create_directories(VELK_ARTIFACT_DIR);
    std::ofstream(fs::path(VELK_ARTIFACT_DIR) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    EXPECT_GT(png->size(), 2000u) << "a blank window compresses to almost nothing";
  }

  static Xvfb* x_;
  TempDir home;
};
Xvfb* Window::x_ = nullptr;

TEST_F(Window, PageLoadsItsScriptFontsAndStyles) {
  auto w = open(home.path());
  EXPECT_EQ(w->url(), "velk://localhost/index.html");
  json page = w->run_async(R"js(
    document.fonts.ready.then(async () => {
      const sheets = [...document.styleSheets];
      const fontUrls = [];
      for (const sheet of sheets)
        for (const rule of sheet.cssRules)
          if (rule instanceof CSSFontFaceRule)
            for (const m of rule.style.getPropertyValue("src").matchAll(/url\("?([^")]+)"?\)/g)) fontUrls.push(m[1]);
      const faces = [...document.fonts].map(f => ({ family: f.family, status: f.status }));
      const probe = async (path) => {
        const r = await fetch(path);
        return { status: r.status, type: r.headers.get("content-type") };
      };
      const files = {};
      for (const el of document.querySelectorAll("script[src], link[rel=stylesheet]"))
        files[el.getAttribute("src") || el.getAttribute("href")] = await probe(el.src || el.href);
      for (const url of fontUrls) files[url] = await probe(url);
      done({
        title: document.title,
        files,
        rules: sheets.reduce((n, s) => n + s.cssRules.length, 0),
        faces,
        bodyFont: getComputedStyle(document.body).fontFamily,
        index: await probe("/"),
        icon: await probe("/favicon.png"),
        missing: await probe("/assets/no-such-file.js"),
      });
    });)js");
  EXPECT_EQ(page["title"], "Velk");
  // The script, the style sheet and every font the style sheet names are
  // served with their types.
  std::map<std::string, int> kinds;
  for (const auto& [url, probe] : page["files"].items()) {
    EXPECT_EQ(probe["status"], 200) << url;
    const std::string type = probe["type"].is_string() ? probe["type"].get<std::string>() : "";
    for (const auto& [ending, expected] : std::map<std::string, std::string>{
             {".js", "text/javascript"}, {".css", "text/css"}, {".woff2", "font/woff2"}}) {
      if (!url.ends_with(ending)) continue;
      EXPECT_EQ(type, expected) << url;
      ++kinds[ending];
    }
  }
  EXPECT_GE(kinds[".js"], 1) << page["files"];
  EXPECT_GE(kinds[".css"], 1) << page["files"];
  EXPECT_GE(kinds[".woff2"], 1) << page["files"];
  EXPECT_GT(page["rules"].get<int>(), 0);
  bool a_face_loaded = false;
  for (const auto& f : page["faces"]) {
    a_face_loaded |= f["status"] == "loaded";
    EXPECT_NE(f["status"], "error") << f;
  }
  EXPECT_TRUE(a_face_loaded) << page["faces"];
  // The body uses the page's own font family first.
  ASSERT_FALSE(page["faces"].empty());
  EXPECT_TRUE(page["bodyFont"].get<std::string>().find(page["faces"][0]["family"].get<std::string>()) !=
              std::string::npos)
      << page["bodyFont"];
  EXPECT_EQ(page["index"], (json{{"status", 200}, {"type", "text/html"}}));
  EXPECT_EQ(page["icon"], (json{{"status", 200}, {"type", "image/png"}}));
  EXPECT_EQ(page["missing"]["status"], 404);

  // Give the page a moment to paint, then keep what the window shows.
  std::this_thread::sleep_for(1500ms);
  save_screenshot(*w, "window-main.png");
}

TEST_F(Window, BridgeRoundTrips) {
  auto w = open(home.path());
  EXPECT_EQ(w->command("current_os", json::object()), (json{{"ok", "linux"}}));
  EXPECT_EQ(w->command("current_arch", {{"ignored", 1}}), (json{{"ok", "x86_64"}}));
  EXPECT_EQ(w->command("Login", json::object()), (json{{"err", "Command Login not found"}}));
  EXPECT_EQ(w->command("login", {{"username", "u"}}),
            (json{{"err",
                   "invalid args `password` for command `login`: command login missing "
                   "required key password"}}));
  EXPECT_EQ(w->command("vpn_connect", {{"vpnServerId", "1"}, {"ipId", 2}, {"vpnType", 5}}),
            (json{{"err",
                   "invalid args `vpnServerId` for command `vpn_connect`: invalid type: "
                   "expected a signed 64-bit integer, found a string `\"1\"`"}}));
  // The VPN commands answer too: the status is a record even without a
  // service, and a preference comes from the (empty) store.
  auto status = w->command("vpn_status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["state"], "error") << status;
  EXPECT_TRUE(status["ok"]["error"].get<std::string>().starts_with("daemon connect: ")) << status;
  EXPECT_EQ(w->command("vpn_get_connect_timeout", json::object()), (json{{"ok", 60}}));
  EXPECT_EQ(w->command("plugin:app|name", json::object()), (json{{"ok", "Velk"}}));
  EXPECT_EQ(w->command("plugin:app|version", json::object()), (json{{"ok", "0.1.0"}}));
  auto refused = w->command("plugin:window|close", json::object());
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_NE(refused["err"].get<std::string>().find("not allowed"), std::string::npos);
  auto opener = w->command("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(opener.contains("err")) << opener;
  auto autostart = w->command("autostart_is_enabled", json::object());
  EXPECT_EQ(autostart, (json{{"ok", false}}));

  // The icon look-up runs against the display's icon theme.
  auto icon = w->command("app_icon", {{"path", "report.pdf"}});
  if (icon.contains("ok")) {
    EXPECT_TRUE(icon["ok"].get<std::string>().starts_with("data:image/png;base64,")) << icon;
  } else {
    const std::string err = icon["err"].get<std::string>();
    EXPECT_TRUE(err.starts_with("icon extract failed: ")) << err;
    EXPECT_EQ(err.find("GtkInitError"), std::string::npos) << err;
  }
}

TEST_F(Window, AccountCommandsAnswerThroughTheBridge) {
  // Commands that need neither the keyring nor a backend: a fresh home has
  // no store, and no key is loaded.
  auto w = open(home.path());
  EXPECT_EQ(w->command("is_first_run", json::object()), (json{{"ok", true}}));
  EXPECT_EQ(w->command("check_auth", json::object()), (json{{"ok", false}}));
  EXPECT_EQ(w->command("get_login_data", json::object()), (json{{"err", "Not logged in"}}));
  EXPECT_EQ(w->command("sync_account", json::object()), (json{{"err", "Not logged in"}}));
  EXPECT_EQ(w->command("sign_up", {{"username", "a"}, {"password", "p"}, {"confirmPassword", "q"}}),
            (json{{"err", "Passwords do not match"}}));
  EXPECT_EQ(w->command("reset_password", {{"username", "a"}, {"password", "p"}, {"confirmPassword", "P"}}),
            (json{{"err", "Passwords do not match"}}));
}

TEST_F(Window, LocalStorageSurvivesARestart) {
  const std::string marker = "kept-" + std::to_string(std::random_device{}());
  {
    auto w = open(home.path());
    EXPECT_EQ(w->run_sync("localStorage.setItem('velk.test', '" + marker +
                          "'); return localStorage.getItem('velk.test');"),
              marker);
    // Quit at once: what the page stored must be on disk all the same.
    w->quit();
    EXPECT_EQ(w->program().wait_exit(10s), std::optional<int>(0));
  }
  EXPECT_TRUE(fs::exists(home.path() / "data/com.velk.app/webview")) << "data folder under the data home";
  auto w = open(home.path());
  EXPECT_EQ(w->run_sync("return localStorage.getItem('velk.test');"), marker);
}

TEST_F(Window, CloseRequestGoesToTheListeningPageAndQuitAppEndsWithZero) {
  auto w = open(home.path());
  auto id = w->run_async(R"js(
    window.__closeRequests = 0;
    window.addEventListener("velk:close-requested", () => { window.__closeRequests++; });
    window.webkit.messageHandlers.velk
      .postMessage({ cmd: "plugin:event|listen", args: { event: "close-requested" } })
      .then(done, e => done(String(e)));)js");
  ASSERT_TRUE(id.is_number()) << id;
  ASSERT_TRUE(request_close(x_->display(), "Velk"));
  EXPECT_TRUE(eventually(*w, "window.__closeRequests >= 1"));
  // The window stays open: the page decides.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(w->program().running());
  w->quit();
  EXPECT_EQ(w->program().wait_exit(10s), std::optional<int>(0));
}

TEST_F(Window, WithoutAListeningPageTheWindowClosesNormally) {
  auto w = open(home.path());
  // Whatever the page registered, its web process dies: nobody is left to
  // answer the close request.
  auto web = descendants_named(w->program().pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty());
  for (int pid : web) ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(request_close(x_->display(), "Velk"));
  EXPECT_EQ(w->program().wait_exit(10s), std::optional<int>(0));
}

TEST_F(Window, ForeignNavigationAndNewWindowsAreRefused) {
  auto w = open(home.path());
  w->run_sync("window.__marker = 42; location.href = 'file:///etc/hostname'; return null;");
  std::this_thread::sleep_for(700ms);
  w->run_sync("location.href = 'data:text/html,<p>replaced</p>'; return null;");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(w->url(), "velk://localhost/index.html");
  EXPECT_EQ(w->run_sync("return window.__marker;"), 42) << "the document was never replaced";
  EXPECT_EQ(w->run_sync("return window.open('velk://localhost/index.html') === null;"), true);
  auto handles = w->request("GET", "/session/x/window/handles");
  (void)handles;
  // Only the app's own page may use the bridge: a frame of another origin
  // cannot even be created.
  EXPECT_EQ(w->run_async(R"js(
    const f = document.createElement("iframe");
    f.src = "file:///etc/hostname";
    f.onload = () => { let o; try { o = f.contentWindow.location.href; } catch (e) { o = "blocked"; } done(o); };
    setTimeout(() => done("no load"), 2000);
    document.body.appendChild(f);)js"),
            json("no load"));
}

} // namespace
} // namespace velk_test

namespace velk_test {
namespace {

// The opener's page script: only new-window clicks on web, mail and phone
// links are taken from the page (and handed to the system's handler).
TEST_F(Window, LinkClicksThatWouldOpenAWindowGoToTheOpener) {
  auto w = open(home.path());
  json results = w->run_sync(R"js(
    const click = (href, target, init) => {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.textContent = "link";
      document.body.appendChild(a);
      const inner = document.createElement("span");
      a.appendChild(inner);
      const ev = new MouseEvent("click", Object.assign({ bubbles: true, cancelable: true, button: 0 }, init || {}));
      const notCancelled = inner.dispatchEvent(ev);
      a.remove();
      return !notCancelled;
    };
    const pageCancels = (() => {
      const a = document.createElement("a");
      a.href = "mailto:a@example.com"; a.target = "_blank";
      a.addEventListener("click", e => e.preventDefault());
      document.body.appendChild(a);
      const ev = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
      a.dispatchEvent(ev);
      a.remove();
      return ev.defaultPrevented;
    })();
    return {
      mailBlank: click("mailto:a@example.com", "_blank"),
      telCtrl: click("tel:+15550100", null, { ctrlKey: true }),
      mailShift: click("mailto:a@example.com", null, { shiftKey: true }),
      fragment: click("#top", null),
      mailPlain: click("#x", "_self"),
      withAlt: click("mailto:a@example.com", "_blank", { altKey: true }),
      withMeta: click("mailto:a@example.com", "_blank", { metaKey: true }),
      middleButton: click("mailto:a@example.com", "_blank", { button: 1 }),
      fileBlank: click("file:///etc/hostname", "_blank"),
      pageCancels,
    };)js");
  EXPECT_EQ(results, (json{{"mailBlank", true},
                           {"telCtrl", true},
                           {"mailShift", true},
                           {"fragment", false},
                           {"mailPlain", false},
                           {"withAlt", false},
                           {"withMeta", false},
                           {"middleButton", false},
                           {"fileBlank", false},
                           {"pageCancels", true}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w->url().substr(0, 27), "velk://localhost/index.html");
}

} // namespace
} // namespace velk_test

namespace velk_test {
namespace {

// The page shell in the real window: it holds the window's close request
// and asks once, however often the window manager asks; the program ends
// through quit_app with exit code 0.
TEST_F(Window, PageAsksOnceBeforeACloseAndQuitEndsTheProgramWithZero) {
  auto w = open(home.path());
  ASSERT_TRUE(eventually(*w, "document.querySelector('main[data-view]')"));
  // The page takes over the close request as it mounts; let the shell's
  // answer to that arrive.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(request_close(x_->display(), "Velk"));
  ASSERT_TRUE(request_close(x_->display(), "Velk"));
  const std::string dialogs = "document.querySelectorAll('[data-dialog=\"close-confirmation\"]')";
  ASSERT_TRUE(eventually(*w, dialogs + ".length === 1"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w->run_sync("return " + dialogs + ".length;"), 1);
  EXPECT_TRUE(w->program().running());
  // Whatever the tunnel, the question names quitting Velk.
  const json title = w->run_sync("return " + dialogs + "[0].querySelector('h2').textContent;");
  EXPECT_TRUE(title == "Quit Velk?" || title == "Disconnect and quit Velk?") << title;
  save_screenshot(*w, "window-close-confirmation.png");

  // Clicked after the script has answered: the program may end at once.
  w->run_sync(R"js(
    const dialog = document.querySelector('[data-dialog="close-confirmation"]');
    const confirm = [...dialog.querySelectorAll("button")].find(b => /^(Quit|Disconnect & quit)$/.test(b.textContent));
    setTimeout(() => confirm.click(), 50);
    return null;)js");
  EXPECT_EQ(w->program().wait_exit(10s), std::optional<int>(0));
}

TEST_F(Window, FirstStartShowsTheWelcomeScreen) {
  auto w = open(home.path());
  const json first = w->command("is_first_run", json::object());
  if (first.contains("err") &&
      first["err"].get<std::string>().find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "the store commands are not part of this build yet: " << first;
  EXPECT_EQ(first, (json{{"ok", true}}));
  ASSERT_TRUE(eventually(*w, "document.querySelector('main[data-view=\"welcome\"]')", 10s));
  EXPECT_EQ(w->run_sync("return document.querySelector('main h1').textContent;"), "Welcome to Velk");
  std::this_thread::sleep_for(500ms);
  save_screenshot(*w, "window-welcome.png");
}

} // namespace
} // namespace velk_test
