// The page side of the end-to-end journey, run by journey_test inside the
// test bed's client namespace: a private X server, the window program with
// WebDriver automation, and each step checked by the page's visible text,
// with a screenshot kept per step (E2E_ARTIFACTS).
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class Steps : public ::testing::Test {
protected:
  void SetUp() override { window = std::make_unique<velk_test::DrivenWindow>(x, home.path(), env_or("E2E_VELK", "")); }

  // Runs `body` in the page with `A` bound to the given values.
  json page(const std::string& body, const json& values = json::array()) {
    return window->run_sync("const A = " + values.dump() + ";" + body);
  }
  // Waits (at most `limit`) until the page shows `text`.
  bool shows(const std::string& text, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (page("return document.body.innerText.includes(A[0]);", {text}) == true) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The page's own controls, found by their visible text or id.
  void click(const std::string& text) {
    ASSERT_EQ(page(R"js(
      const el = [...document.querySelectorAll('button, a, [role=button], [role=switch]')]
        .find(e => e.innerText.trim() === A[0]);
      if (!el) return false; el.click(); return true;)js", {text}), true)
        << "no control " << text;
  }
  void type(const std::string& id, const std::string& text) {
    ASSERT_EQ(page(R"js(
      const el = document.getElementById(A[0]);
      if (!el) return false;
      el.focus();
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(el, A[1]);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      return true;)js", {id, text}), true)
        << "no field " << id;
  }
  void step(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 15s) {
    const bool seen = shows(text, limit);
    const auto dir = fs::path(env_or("E2E_ARTIFACTS", "/tmp")) / "e2e";
    fs::create_directories(dir);
    const auto png = velk_lib::base64::decode(window->screenshot_png());
    if (png) std::ofstream(dir / (name + ".png"), std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                                             static_cast<std::streamsize>(png->size()));
    ASSERT_TRUE(seen) << name << ": the page does not show \"" << text << "\"";
  }

  velk_test::Xvfb x;
  velk_test::TempDir home;
  std::unique_ptr<velk_test::DrivenWindow> window;
};

TEST_F(Steps, SignUpConnectWireGuardSignOut) {
  step("01-welcome", "Welcome to Velk");
  click("Get Started");
  step("02-storage", "Secure storage unavailable");
  click("Continue anyway");
  step("03-sign-in", "Sign in to your Velk account");
  click("Sign up");
  step("04-sign-up", "Get started with Velk for free");
  type("signup-name", "Trial User");
  type("signup-email", "new@velk.test");
  type("signup-password", "trial-pass");
  type("signup-confirm", "trial-pass");
  click("Create Account");
  step("05-code", "Verify your email");
  // The code the fake backend "mails": typed digit by digit into the boxes.
  ASSERT_EQ(page(R"js(
    const boxes = [...document.querySelectorAll('input')];
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    [...'4242'].forEach((d, i) => { set.call(boxes[i], d); boxes[i].dispatchEvent(new Event('input', { bubbles: true })); });
    return boxes.length >= 4;)js"), true);
  click("Verify Code");
  step("06-dashboard", "Tap to Connect", 30s);
  click("Tap to choose a location");
  step("07-servers", "Bed WireGuard");
  click("Bed WireGuard");
  click("Tap to Connect");
  step("08-connected", "Disconnect", 60s);
  step("09-public-address", "Your IP: 10.77.2.2", 20s);
  click("Disconnect");
  step("10-disconnected", "Tap to Connect", 30s);
}

} // namespace
