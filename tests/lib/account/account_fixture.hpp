// Shared set-up of the account command suites: the commands run through the
// real command handler on a runtime of their own, against an HTTPS fake
// backend on 127.0.0.1 whose certificate comes from a test authority, with a
// real store in the private session that with_session_bus.sh provides.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/fake_backend.hpp"
#include "secure_store/store_fixture.hpp"
#include "api/http.hpp"
#include "lib/account/account_commands.hpp"
#include "lib/command_bodies.hpp"
#include "lib/handler/command_handler.hpp"
#include "lib/handler/runtime.hpp"
#include "secure_store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"
#include "util/process.hpp"

namespace velk_test {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using velk_lib::Outcome;

// An HTTPS fake backend under the test authority.
// The authority is made once per test program; every HTTPS exchange of the
// program trusts exactly it.
class TlsBackend : public FakeBackend {
public:
  TlsBackend() : FakeBackend(authority().cert(), authority().key()) {}
  std::string base() const { return FakeBackend::base("https", "localhost"); }

private:
  static const TestAuthority& authority() {
    static TestAuthority made;
    return made;
  }
};

class AccountTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    app_ = std::make_shared<velk_lib::AppHandle>();
    app_->runtime = std::make_shared<velk_lib::Runtime>(4, 2);
    primary_ = backend_.base();
  }

  void TearDown() override { velk_lib::secure_store::clear_master_key(); }

  // The commands as program start registers them, with the backend
  // addresses of this test.
  velk_lib::CommandBodies bodies() const {
    velk_lib::CommandBodies b = velk_lib::default_bodies();
    velk_lib::AccountBackend backend;
    backend.addresses = {primary_, fallbacks_};
    backend.probe_limits = {std::chrono::milliseconds(800), std::chrono::milliseconds(400)};
    velk_lib::add_account_bodies(b, backend);
    return b;
  }

  // Starts one command; the future holds its one reply.
  std::future<Outcome> start(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    velk_lib::CommandHandler handler(app_, bodies());
    bool taken = handler.handle(velk_lib::CommandRequest{name, std::move(args)},
                                [promise](Outcome o) { promise->set_value(std::move(o)); });
    EXPECT_TRUE(taken) << name;
    return future;
  }

  static Outcome wait(std::future<Outcome>& future) {
    if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      return std::unexpected(std::string("no reply within 40 s"));
    }
    return future.get();
  }

  Outcome call(const std::string& name, json args = json::object()) {
    auto future = start(name, std::move(args));
    return wait(future);
  }

  std::shared_ptr<velk_lib::AppHandle> app_;
  TlsBackend backend_;
  std::string primary_;
  std::vector<std::string> fallbacks_;
};

inline bool is_uuid_v4(const json& value) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// What changed between two store objects: each changed member with its new
// value ("<gone>" when removed). A new random identifier under
// "key-access-token" or "device_id" shows as "<new uuid>".
inline json store_difference(const json& before, const json& after) {
  json diff = json::object();
  auto note = [&](const std::string& key) {
    auto b = before.find(key);
    auto a = after.find(key);
    if (a == after.end()) {
      if (b != before.end()) diff[key] = "<gone>";
      return;
    }
    if (b != before.end() && *b == *a) return;
    const bool random = key == "key-access-token" || key == "device_id";
    diff[key] = random && is_uuid_v4(*a) ? json("<new uuid>") : *a;
  };
  for (const auto& [key, value] : after.items()) note(key);
  for (const auto& [key, value] : before.items()) {
    if (!after.contains(key)) note(key);
  }
  return diff;
}

} // namespace velk_test
