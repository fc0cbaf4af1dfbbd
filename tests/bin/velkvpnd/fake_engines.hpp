// Engines for service tests: one that records every call and can hold a
// connect open, and one whose disconnect is slow.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vpn/vpn_backend.hpp"

namespace velk_test {

// Answers the service's calls in memory: each operation first adds its name to one list, then
// gives its answer. connect, disconnect and the setters return success, or a fixed error while the
// fail flag is set; status, get_split_policy and connect_timeout return fixed values whatever the
// flag says. The list and the last policy share one mutex and the flags are atomics, so a test can
// set up and inspect the engine while coroutines run on other threads.
class RecordingEngine : public velk_lib::vpn::VpnBackend {
public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> hold_connect{false}; // connect waits until released
  std::atomic<bool> release{false};
  std::atomic<bool> fail{false}; // operations answer an error

  Task<Result> connect(velk_lib::vpn::VpnConfig) override {
    record("connect");
    if (hold_connect) {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer t(ex);
      // At most 500 waits of 10 ms, so a connect that is never released still goes on after about
      // 5 s. Each wait suspends the coroutine and leaves its thread free for other connections.
      for (int i = 0; i < 500 && !release; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return result();
  }
  Task<Result> disconnect() override {
    record("disconnect");
    co_return result();
  }
  Task<velk_lib::vpn::VpnStatus> status() override {
    record("status");
    velk_lib::vpn::VpnStatus s;
    s.bytes_rx = 7;
    co_return s;
  }
  Task<Result> set_kill_switch(bool enabled) override {
    record(enabled ? "set_kill_switch true" : "set_kill_switch false");
    co_return result();
  }
  Task<Result> set_split_policy(velk_lib::vpn::SplitPolicy policy) override {
    record("set_split_policy");
    {
      // record() takes this same non-recursive mutex, so it has to be called before this block,
      // not inside it. The policy is kept even when fail is set.
      std::lock_guard lock(mutex_);
      policy_ = std::move(policy);
    }
    co_return result();
  }
  // The policy of the last set_split_policy.
  velk_lib::vpn::SplitPolicy policy() {
    std::lock_guard lock(mutex_);
    return policy_;
  }
  Task<velk_lib::vpn::SplitPolicy> get_split_policy() override {
    record("get_split_policy");
    co_return velk_lib::vpn::SplitPolicy{};
  }
  Task<Result> set_connect_timeout(std::chrono::seconds timeout) override {
    // The value is part of the entry, so a test sees the timeout that reached the engine, not the
    // one requested.
    record("set_connect_timeout " + std::to_string(timeout.count()));
    co_return result();
  }
  Task<std::chrono::seconds> connect_timeout() override {
    record("connect_timeout");
    co_return std::chrono::seconds(60);
  }

private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Result result() const {
    if (fail) return std::unexpected(std::string("engine says no"));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  velk_lib::vpn::SplitPolicy policy_;
};

} // namespace velk_test
