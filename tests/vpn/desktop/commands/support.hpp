// Shared pieces of the VPN command suites: a recording engine front, the
// store on a private bus, an https test authority for fake backends and echo
// services, and configurations encrypted by the openssl command line (an
// encryptor independent of ours).
#pragma once

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fake_backend.hpp"
#include "api/http.hpp"
#include "util/app_paths.hpp"
#include "secure_store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"
#include "util/process.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_test {

// Records every call with its argument; each operation can be told to fail,
// and `on_connect` runs inside a successful connect.
class RecordingFront final : public velk_lib::vpn::VpnBackend {
public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<velk_lib::vpn::VpnConfig> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

  std::string fail_connect, fail_disconnect, fail_kill_switch, fail_split, fail_timeout;
  std::function<void()> on_connect;
  velk_lib::vpn::VpnStatus status_reply;

  Task<Result> connect(velk_lib::vpn::VpnConfig config) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("connect " + std::string(velk_lib::vpn::variant_name(config)));
      connects_.push_back(std::move(config));
    }
    if (fail_connect.empty() && on_connect) on_connect();
    co_return answer(fail_connect);
  }
  Task<Result> disconnect() override {
    record("disconnect");
    co_return answer(fail_disconnect);
  }
  Task<velk_lib::vpn::VpnStatus> status() override {
    record("status");
    co_return status_reply;
  }
  Task<Result> set_kill_switch(bool enabled) override {
    record(enabled ? "set_kill_switch true" : "set_kill_switch false");
    co_return answer(fail_kill_switch);
  }
  Task<Result> set_split_policy(velk_lib::vpn::SplitPolicy policy) override {
    record("set_split_policy " + velk_lib::vpn::to_json_text(policy));
    co_return answer(fail_split);
  }
  Task<velk_lib::vpn::SplitPolicy> get_split_policy() override {
    record("get_split_policy");
    co_return velk_lib::vpn::default_split_policy();
  }
  Task<Result> set_connect_timeout(std::chrono::seconds timeout) override {
    record("set_connect_timeout " + std::to_string(timeout.count()));
    co_return answer(fail_timeout);
  }
  Task<std::chrono::seconds> connect_timeout() override {
    record("connect_timeout");
    co_return velk_lib::vpn::kDefaultConnectTimeout;
  }

private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static Result answer(const std::string& failure) {
    if (failure.empty()) return {};
    return std::unexpected(failure);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<velk_lib::vpn::VpnConfig> connects_;
};

// An empty store with a loaded key (the fallback key file) in the throw-away
// home folder of tests/secure_store/with_session_bus.sh.
inline void fresh_store() {
  const char* mode = std::getenv("VELK_TEST_SESSION");
  ASSERT_TRUE(mode && std::string(mode) == "bare")
      << "run through tests/secure_store/with_session_bus.sh bare";
  velk_lib::secure_store::clear_master_key();
  if (auto dir = velk_lib::app_data_dir()) std::filesystem::remove_all(*dir);
  auto accepted = velk_lib::secure_store::accept_file_fallback();
  ASSERT_TRUE(accepted) << accepted.error();
}

class StoreSession : public ::testing::Test {
protected:
  void SetUp() override { fresh_store(); }
  void TearDown() override { velk_lib::secure_store::clear_master_key(); }

  static void put(const nlohmann::json& members) {
    auto done = velk_lib::secure_store::update_store([&](nlohmann::json& store) { store.update(members); });
    ASSERT_TRUE(done) << done.error();
  }
  static nlohmann::json stored() { return velk_lib::secure_store::read_store(); }
};

// An https fake backend on 127.0.0.1, addressed as "localhost".
class HttpsBackend {
public:
  explicit HttpsBackend(const TestAuthority& authority) : server(authority.cert(), authority.key()) {}
  std::string base() const { return server.base("https", "localhost"); }
  FakeBackend server;
};

// A store and an https fake backend; the authority (an RSA key pair or two)
// is made once per suite.
class BackendSession : public StoreSession {
protected:
  static void SetUpTestSuite() { authority = new TestAuthority(); }
  static void TearDownTestSuite() {
    delete authority;
    authority = nullptr;
  }
  void SetUp() override {
    StoreSession::SetUp();
    backend = std::make_unique<HttpsBackend>(*authority);
  }

  inline static TestAuthority* authority = nullptr;
  std::unique_ptr<HttpsBackend> backend;
};

// The backend's payload form: Base64 of AES-256-CBC under key = user "_"
// password repeated to 32 bytes, IV = the key's first 16 bytes.
inline std::string encrypt(const std::string& user, const std::string& password, const std::string& plain) {
  std::string material;
  while (material.size() < 32) material += user + "_" + password;
  material.resize(32);
  static constexpr char hex[] = "0123456789abcdef";
  std::string key_hex;
  for (unsigned char c : material) {
    key_hex += hex[c >> 4];
    key_hex += hex[c & 15];
  }
  velk_lib::process::Options options;
  options.stdin_data = plain;
  auto out = velk_lib::process::run(
      {"openssl", "enc", "-aes-256-cbc", "-e", "-A", "-base64", "-K", key_hex, "-iv", key_hex.substr(0, 32)},
      options);
  EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

} // namespace velk_test
