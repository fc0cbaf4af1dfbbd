// The service client against the service's own connection handler: every
// engine operation goes from DaemonBackend over a real Unix socket through
// velkvpnd's handle_client into a recording engine and back, so the two ends
// are checked against each other rather than against our idea of the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_handler.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vpn/desktop/daemon.hpp"

namespace asio = boost::asio;
namespace vpn = velk_lib::vpn;
using namespace std::chrono_literals;

namespace {

// An engine that writes down what reached it and answers as told.
class RecordingEngine final : public vpn::VpnBackend {
public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void answer_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::atomic<bool> hold_connect{false}; // a connect waits until released
  std::atomic<bool> release_connect{false};

  Task<Result> connect(vpn::VpnConfig config) override {
    record("connect " + vpn::to_json_text(config));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && hold_connect && !release_connect; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return result();
  }
  Task<Result> disconnect() override {
    record("disconnect");
    co_return result();
  }
  void report_status(vpn::VpnStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }

  Task<vpn::VpnStatus> status() override {
    record("status");
    std::lock_guard lock(mutex_);
    co_return status_;
  }
  Task<Result> set_kill_switch(bool enabled) override {
    record(enabled ? "set_kill_switch true" : "set_kill_switch false");
    co_return result();
  }
  void report_policy(vpn::SplitPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
  }

  Task<Result> set_split_policy(vpn::SplitPolicy policy) override {
    record("set_split_policy " + vpn::to_json_text(policy));
    co_return result();
  }
  Task<vpn::SplitPolicy> get_split_policy() override {
    record("get_split_policy");
    std::lock_guard lock(mutex_);
    co_return policy_;
  }
  Task<Result> set_connect_timeout(std::chrono::seconds timeout) override {
    record("set_connect_timeout " + std::to_string(timeout.count()));
    co_return result();
  }
  Task<std::chrono::seconds> connect_timeout() override {
    record("connect_timeout");
    co_return 60s;
  }

private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Result result() {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    return {};
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> error_;
  vpn::SplitPolicy policy_ = vpn::default_split_policy();
  vpn::VpnStatus status_;
};

// The service side: an acceptor in a temporary folder whose connections are
// each served by velkvpnd's handler, on the multi-threaded test runtime that the
// client's calls share.
class ServiceRoundTrip : public ::testing::Test {
protected:
  void SetUp() override {
    acceptor_.open(asio::local::stream_protocol());
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    // Admit this test's own group, so the test needs no root.
    auto admission = std::make_shared<velkvpnd::AdmissionSetting>();
    admission->group_text = "test";
    admission->group = ::getegid();
    asio::co_spawn(runtime_.executor(), accept_loop(engine_, std::move(admission)), asio::detached);
  }
  void TearDown() override { runtime_.stop(); }

  asio::awaitable<void> accept_loop(std::shared_ptr<vpn::VpnBackend> engine,
                                    std::shared_ptr<const velkvpnd::AdmissionSetting> admission) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(runtime_.executor(), velkvpnd::handle_client(std::move(socket), engine, admission),
                     asio::detached);
    }
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return runtime_.start(std::move(task));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.run(std::move(task), 20s);
  }

  velk_test::TempDir dir_;
  std::string path_ = (dir_ / "velkvpnd.sock").string();
  velk_test::Runtime runtime_;
  asio::local::stream_protocol::acceptor acceptor_{runtime_.executor()};
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  vpn::DaemonBackend client_{path_, vpn::DaemonTimeouts{5s, 5s, 2s}};
};

vpn::SplitPolicy sample_policy() {
  vpn::SplitPolicy policy;
  policy.default_action = vpn::SplitAction::Bypass;
  policy.nets = {{"198.51.100.0/24", vpn::SplitAction::Tunnel},
                 {"intranet.example.com", vpn::SplitAction::Tunnel}};
  policy.apps = {{"/usr/lib/firefox-esr/firefox-esr", vpn::SplitAction::Bypass}};
  return policy;
}

vpn::VpnStatus connected_status() {
  vpn::VpnStatus status;
  status.state = vpn::VpnState::Connected;
  status.bytes_rx = 4096;
  status.bytes_tx = 512;
  status.connected_since_ms = 1'700'000'000'123;
  status.kill_switch = true;
  return status;
}

TEST_F(ServiceRoundTrip, EveryOperationReachesTheEngineAndItsAnswerComesBack) {
  vpn::WgConfig wg;
  wg.private_key = "cHJpdmF0ZQ==";
  wg.addresses = {"10.66.0.2/32"};
  wg.peer.public_key = "cHVibGlj";
  wg.peer.endpoint = *velk_lib::net::parse_socket_address("192.0.2.10:51820");
  wg.peer.allowed_ips = {"0.0.0.0/0"};
  const vpn::VpnConfig config = wg;
  const vpn::SplitPolicy policy = sample_policy();
  engine_->report_status(connected_status());

  vpn::VpnConfig sent = config;
  auto connected = run(client_.connect(std::move(sent)));
  EXPECT_TRUE(connected) << connected.error();
  EXPECT_TRUE(run(client_.set_kill_switch(true)));
  EXPECT_TRUE(run(client_.set_split_policy(policy)));
  EXPECT_EQ(vpn::to_json_text(run(client_.get_split_policy())),
            vpn::to_json_text(vpn::default_split_policy()));
  EXPECT_TRUE(run(client_.set_connect_timeout(90s)));
  EXPECT_EQ(run(client_.connect_timeout()), 90s);
  // The service clamps what it is sent; the client keeps what it sent.
  EXPECT_TRUE(run(client_.set_connect_timeout(5s)));
  EXPECT_EQ(run(client_.connect_timeout()), 5s);
  EXPECT_EQ(vpn::to_json_text(run(client_.status())), vpn::to_json_text(connected_status()));
  EXPECT_TRUE(run(client_.disconnect()));

  // The engine's texts travel back unchanged.
  engine_->answer_with("kill switch: could not engage firewall (need privileges)");
  auto refused = run(client_.set_kill_switch(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "kill switch: could not engage firewall (need privileges)");
  engine_->answer_with("Already connected");
  vpn::VpnConfig again = config;
  auto twice = run(client_.connect(std::move(again)));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Already connected");
  auto kept = run(client_.set_connect_timeout(120s));
  ASSERT_FALSE(kept);
  EXPECT_EQ(run(client_.connect_timeout()), 5s); // unchanged by a refusal

  const std::vector<std::string> expected = {
      "connect " + vpn::to_json_text(config),
      "set_kill_switch true",
      "set_split_policy " + vpn::to_json_text(policy),
      "get_split_policy",
      "set_connect_timeout 90",
      "set_connect_timeout 10",
      "status",
      "disconnect",
      "set_kill_switch true",
      "connect " + vpn::to_json_text(config),
      "set_connect_timeout 120",
  };
  EXPECT_EQ(engine_->calls(), expected); // connect_timeout never asked the service
}

// Disabled: the service's handler builds its status and split-policy replies
// with a co_await inside a braced initializer, which g++ 12 miscompiles (the
// awaited value is destroyed twice), so a reply that carries a list or a
// long text corrupts the heap and kills the service. Enable once the
// handler names those values before building the reply.
TEST_F(ServiceRoundTrip, RepliesCarryingListsAndLongTextsComeBackWhole) {
  vpn::VpnStatus lost = connected_status();
  lost.state = vpn::VpnState::Error;
  lost.error = "connection lost: the tunnel program ended by itself";
  engine_->report_status(lost);
  engine_->report_policy(sample_policy());
  EXPECT_EQ(vpn::to_json_text(run(client_.status())), vpn::to_json_text(lost));
  EXPECT_EQ(vpn::to_json_text(run(client_.get_split_policy())), vpn::to_json_text(sample_policy()));
}

TEST_F(ServiceRoundTrip, StatusPollsAreAnsweredWhileAConnectIsUnderWay) {
  engine_->report_status(connected_status());
  engine_->hold_connect = true;
  vpn::VpnConfig config = vpn::OpenConnectConfig{"gw.example.net", "443", "user", "pass"};
  auto connecting = start(client_.connect(std::move(config)));
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(run(client_.status()).state, vpn::VpnState::Connected);
    EXPECT_NE(connecting.wait_for(0s), std::future_status::ready);
  }
  engine_->release_connect = true;
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  auto result = connecting.get();
  EXPECT_TRUE(result) << result.error();
}

} // namespace
