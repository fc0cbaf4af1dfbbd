// Fakes for the engine's state-machine tests: a bring-up whose tunnels are
// plain tasks (it can block on a gate, fail, be slow, and its tunnels can
// "die"), a firewall that only records, and a trace that shows the order of
// host changes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/host/firewall.hpp"
#include "vpn/in_process/base/task.hpp"

namespace velk_test {

namespace asio = boost::asio;
using namespace velk_lib::vpn::in_process;

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Trace {
public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeFirewall : public firewall::Firewall {
public:
  std::optional<UndoStep> engage(const firewall::Allowance& allowance) override {
    std::lock_guard lock(mutex_);
    ++engages_;
    if (fail_engage) return std::nullopt;
    loaded_ = allowance;
    return UndoStep([this] {
      std::lock_guard l(mutex_);
      ++releases_;
      loaded_.reset();
    });
  }
  bool replace(const firewall::Allowance& allowance) override {
    std::lock_guard lock(mutex_);
    ++replaces_;
    if (fail_replace) return false;
    loaded_ = allowance;
    return true;
  }

  std::optional<firewall::Allowance> loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  int engages() const {
    std::lock_guard lock(mutex_);
    return engages_;
  }
  int replaces() const {
    std::lock_guard lock(mutex_);
    return replaces_;
  }
  int releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }

  std::atomic<bool> fail_engage{false};
  std::atomic<bool> fail_replace{false};

private:
  mutable std::mutex mutex_;
  std::optional<firewall::Allowance> loaded_;
  int engages_ = 0, replaces_ = 0, releases_ = 0;
};

// How the next bring-up behaves.
struct Script {
  std::shared_ptr<OneShotEvent> gate; // wait for it before coming up
  std::chrono::milliseconds delay{0}; // then sleep this long
  std::string fail;                   // then fail with this text
  bool with_stop = true;              // the tunnel task listens to a stop signal
  std::shared_future<void> undo_gate; // the tunnel's first undo step blocks on it
  std::string device = "fake0";
};

class FakeBringUp : public BringUp {
public:
  explicit FakeBringUp(Trace& trace) : trace_(trace) {}

  void push(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  int started() const { return started_.load(); }
  // Ends tunnel number n (1-based) by itself, as a lost connection.
  void kill_tunnel(int n) {
    std::lock_guard lock(mutex_);
    deaths_.at(static_cast<std::size_t>(n - 1))->set();
  }
  SplitRoutes last_routes() const {
    std::lock_guard lock(mutex_);
    return last_routes_;
  }
  std::chrono::steady_clock::time_point last_deadline() const {
    std::lock_guard lock(mutex_);
    return last_deadline_;
  }
  // Called when a bring-up begins, with the engine's firewall at that moment.
  std::function<void()> on_begin;

  asio::awaitable<BringUpResult> bring_up(velk_lib::vpn::VpnConfig, SplitRoutes routes,
                                          BringUpContext context) override {
    Script script;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      last_routes_ = routes;
      last_deadline_ = context.deadline;
    }
    const int id = ++started_;
    trace_.add(fmt::format("up{} begin", id));
    if (on_begin) on_begin();
    if (script.gate) co_await script.gate->wait();
    if (script.delay.count() > 0) {
      auto timer_executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(timer_executor, script.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!script.fail.empty()) {
      trace_.add(fmt::format("up{} failed", id));
      co_return std::unexpected(script.fail);
    }
    auto death = std::make_shared<OneShotEvent>(context.executor);
    {
      std::lock_guard lock(mutex_);
      deaths_.push_back(death);
    }
    Tunnel tunnel;
    StopReceiver receiver;
    if (script.with_stop) {
      auto [sender, r] = make_stop_signal(context.executor);
      tunnel.stop = std::move(sender);
      receiver = std::move(r);
    }
    tunnel.task = spawn_task(context.executor, carry(receiver, death, context.rx, context.tx));
    Trace* trace = &trace_;
    tunnel.undo.push(UndoStep([trace, id] { trace->add(fmt::format("undo{} routes", id)); }));
    tunnel.undo.push(UndoStep([trace, id, gate = script.undo_gate] {
      if (gate.valid()) gate.wait();
      trace->add(fmt::format("undo{} dns", id));
    }));
    tunnel.device = script.device;
    trace_.add(fmt::format("up{} end", id));
    co_return tunnel;
  }

private:
  // The tunnel's traffic: counts some bytes, then runs until stopped, killed
  // or aborted (its timer wait is where an abort lands).
  static asio::awaitable<void> carry(StopReceiver stop, std::shared_ptr<OneShotEvent> death, ByteCounter rx,
                                     ByteCounter tx) {
    rx->fetch_add(1000, std::memory_order_relaxed);
    tx->fetch_add(500, std::memory_order_relaxed);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    for (int i = 0; i < 60'000 && !stop.stop_requested() && !death->is_set(); ++i) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  Trace& trace_;
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::shared_ptr<OneShotEvent>> deaths_;
  SplitRoutes last_routes_;
  std::chrono::steady_clock::time_point last_deadline_{};
  std::atomic<int> started_{0};
};

} // namespace velk_test
