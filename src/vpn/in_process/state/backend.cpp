#include "vpn/in_process/state/backend.hpp"

#include <deque>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "vpn/in_process/state/engine_state.hpp"
#include "vpn/in_process/base/guarded.hpp"
#include "vpn/in_process/host/host_lock.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/tunnels/openconnect/openconnect.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn.hpp"
#include "vpn/in_process/tunnels/shadowsocks/ss.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::backend");
  return *log;
}

constexpr auto k_stop_wait = 8s;  // a stopped tunnel task gets this long to finish
constexpr auto k_abort_wait = 3s; // an aborted one this long

// ---- time ------------------------------------------------------------------

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace

std::vector<net::IpAddress> endpoint_ips_from_config(const VpnConfig& config) {
  return std::visit(
      [](const auto& c) -> std::vector<net::IpAddress> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, WgConfig>) {
          return tunnel::server_addresses(c);
        } else if constexpr (std::is_same_v<T, SsConfig>) {
          return ss::server_addresses(c);
        } else if constexpr (std::is_same_v<T, OpenVpnConfig>) {
          return openvpn::server_addresses(c);
        } else {
          return openconnect::server_addresses(c);
        }
      },
      config);
}

asio::awaitable<void> shutdown_tunnel(std::optional<StopSender> stop, TaskHandle task, UndoList undo) {
  if (stop) stop->send();
  if (task) {
    if (stop) {
      (void)co_await task.wait_for(k_stop_wait);
    } else {
      task.abort();
      (void)co_await task.wait_for(k_abort_wait);
    }
    task = TaskHandle(); // released, finished or not
  }
  undo.run_all();
}

asio::any_io_executor default_blocking_executor() {
  // Never destroyed before exit: tasks that outlive an engine may still use it.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

// ---- the engine's state ----------------------------------------------------

namespace {

// The machine and the resources its actions act on.
struct Inner {
  EngineMachine machine;
  std::optional<StopSender> stop; // the connected tunnel's
  TaskHandle task;
  UndoList undo;
  std::optional<UndoStep> lockdown_release; // present while a lockdown is engaged
  // Gives the bring-up in progress up when it fires (sent or dropped).
  std::optional<StopSender> bring_up_cancel;
  SplitPolicy split_policy = default_split_policy();
  std::chrono::seconds connect_timeout = kDefaultConnectTimeout;
};

// The running tunnel's pieces, taken out of the record, which keeps none.
struct TakenTunnel {
  std::optional<StopSender> stop;
  TaskHandle task;
  UndoList undo;
  bool empty() const { return !stop && !task && undo.empty(); }
};

TakenTunnel take_tunnel(Inner& in) {
  TakenTunnel t{std::move(in.stop), std::move(in.task), std::move(in.undo)};
  in.stop.reset();
  in.task = TaskHandle();
  in.undo = UndoList();
  return t;
}

// What an operation hands to the actions of its event, and what the actions
// hand back for the work that waits until the mutex is released.
struct Carry {
  explicit Carry(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor; // the operation's own

  std::optional<Tunnel> bring_up;         // in: the finished bring-up's tunnel
  std::optional<UndoStep> handed_release; // in and out: the lockdown a teardown lifts

  std::optional<VpnBackend::Result> reply;
  std::optional<action::StartBringUp> start;
  StopReceiver superseded; // the started bring-up's cancel signal
  std::optional<TakenTunnel> teardown;
  std::optional<TakenTunnel> lost;
  std::optional<Tunnel> discard;
  std::optional<std::pair<std::uint64_t, TaskHandle>> watch;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void log_notice(action::Notice notice) {
  switch (notice) {
    case action::Notice::connection_lost:
      logger().warn("VPN: tunnel engine exited unexpectedly — marking connection lost");
      break;
    case action::Notice::bring_up_superseded:
      logger().info("VPN: bring-up superseded by a newer request — abandoning it");
      break;
    case action::Notice::lockdown_not_engaged:
      logger().warn(
          "VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need privileges / known "
          "server IP)");
      break;
  }
}

} // namespace

struct InProcessBackend::Core {
  explicit Core(Parts p) : parts(std::move(p)), host_lock(parts.blocking) {}

  Parts parts;
  ByteCounter rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  ByteCounter tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<Inner> inner;
  HostLock host_lock;
};

namespace {

using Core = InProcessBackend::Core;

// Feeds one event to the machine and carries out what it returns that can be
// done at once, under the mutex: moving resources in and out of the record,
// and the firewall (whose outcome is fed straight back). The rest waits in
// carry for the caller, once it has unlocked.
void feed(Core& core, Inner& in, const Event& event, Carry& carry) {
  std::deque<Action> todo;
  auto enqueue = [&todo](Transition t) {
    for (auto& a : t.actions) todo.push_back(std::move(a));
  };
  enqueue(in.machine.handle(event));
  while (!todo.empty()) {
    auto next = std::move(todo.front());
    todo.pop_front();
    std::visit(Overloaded{
                   [&](action::Reply& a) { carry.reply = std::move(a.result); },
                   [&](action::ResetCounters&) {
                     core.rx->store(0, std::memory_order_relaxed);
                     core.tx->store(0, std::memory_order_relaxed);
                   },
                   [&](action::StartBringUp& a) {
                     auto [sender, receiver] = make_stop_signal(carry.executor);
                     in.bring_up_cancel = std::move(sender);
                     carry.superseded = std::move(receiver);
                     carry.start = a;
                   },
                   [&](action::CancelBringUp&) { in.bring_up_cancel.reset(); },
                   [&](action::KeepTunnel& a) {
                     if (!carry.bring_up) return;
                     in.stop = std::move(carry.bring_up->stop);
                     in.task = std::move(carry.bring_up->task);
                     in.undo = std::move(carry.bring_up->undo);
                     carry.bring_up.reset();
                     if (in.task) carry.watch.emplace(a.generation, in.task);
                   },
                   [&](action::DiscardTunnel&) {
                     carry.discard = std::move(carry.bring_up);
                     carry.bring_up.reset();
                   },
                   [&](action::TearDownTunnel&) { carry.teardown = take_tunnel(in); },
                   [&](action::UndoLostTunnel&) { carry.lost = take_tunnel(in); },
                   [&](action::EngageFirewall& a) {
                     auto release = core.parts.firewall->engage(a.allowance);
                     const bool engaged = release.has_value();
                     if (engaged) in.lockdown_release = std::move(*release);
                     enqueue(in.machine.handle(event::FirewallDone{engaged}));
                   },
                   [&](action::WidenFirewall& a) {
                     const bool replaced = core.parts.firewall->replace(a.allowance);
                     enqueue(in.machine.handle(event::FirewallDone{replaced}));
                   },
                   [&](action::ReleaseFirewall&) {
                     auto release = std::move(in.lockdown_release);
                     in.lockdown_release.reset();
                     if (release) std::move(*release).run();
                   },
                   [&](action::HandOverFirewall&) {
                     carry.handed_release = std::move(in.lockdown_release);
                     in.lockdown_release.reset();
                   },
                   [&](action::ReleaseHandedFirewall&) {
                     auto release = std::move(carry.handed_release);
                     carry.handed_release.reset();
                     if (release) std::move(*release).run();
                   },
                   [&](action::Log& a) { log_notice(a.notice); },
               },
               next);
  }
}

// The undo steps of a tunnel that died, under the host lock.
asio::awaitable<void> undo_lost(std::shared_ptr<Core> core, std::optional<TakenTunnel> lost) {
  if (!lost) co_return;
  auto acquiring = core->host_lock.acquire();
  auto held = co_await std::move(acquiring);
  lost->stop.reset();
  lost->task = TaskHandle();
  lost->undo.run_all();
}

// The tunnel's task reports its own end: a dead tunnel is noticed when it
// dies, not at the next status.
asio::awaitable<void> watch_tunnel(std::weak_ptr<Core> engine, TaskHandle task, std::uint64_t generation) {
  auto ending = task.wait();
  (void)co_await std::move(ending);
  auto core = engine.lock();
  if (!core) co_return;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  core->inner.with_lock([&](Inner& in) { feed(*core, in, event::TunnelExited{generation}, carry); });
  auto undoing = undo_lost(core, std::move(carry.lost));
  co_await std::move(undoing);
}

void start_watching(const std::shared_ptr<Core>& core, Carry& carry) {
  if (!carry.watch) return;
  (void)spawn_task(carry.executor, watch_tunnel(core, std::move(carry.watch->second), carry.watch->first));
  carry.watch.reset();
}

// What a connect's task reports back to the caller.
struct ConnectOutcome {
  explicit ConnectOutcome(asio::any_io_executor executor) : done(std::move(executor)) {}
  OneShotEvent done;
  VpnBackend::Result result; // written once, before done is set
};

// Runs fn on the blocking pool and waits for it.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_pool(asio::any_io_executor pool, Fn fn) {
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<std::invoke_result_t<Fn>> { co_return fn(); };
  auto operation = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return co_await std::move(operation);
}

asio::awaitable<BringUpResult> run_bring_up(std::shared_ptr<Core> core, VpnConfig config, SplitRoutes routes,
                                            std::chrono::steady_clock::time_point deadline,
                                            StopReceiver superseded) {
  const auto kind = kind_of(config);
  auto bring_up = core->parts.bring_ups.find(kind);
  if (!bring_up) {
    auto text = missing_bring_up_text(kind);
    logger().error("VPN: {}", text);
    co_return std::unexpected(std::move(text));
  }
  auto executor = co_await asio::this_coro::executor;
  BringUpContext context{executor, core->parts.blocking, deadline, core->rx, core->tx, std::move(superseded)};
  try {
    co_return co_await bring_up->bring_up(std::move(config), std::move(routes), std::move(context));
  } catch (const std::exception& e) {
    // A bring-up reports failures as texts; anything thrown is a fault of its own.
    logger().error("VPN: {} bring-up failed unexpectedly: {}", display_name(kind), e.what());
    co_return std::unexpected(std::string("tunnel bring-up failed: ") + e.what());
  }
}

// Commits (or abandons) a finished bring-up and answers its caller.
// Holds the host lock until a superseded tunnel is gone, so it is gone before
// the next bring-up or teardown changes anything.
asio::awaitable<void> finish_bring_up(std::shared_ptr<Core> core, event::BringUpFinished finished,
                                      std::optional<Tunnel> tunnel, HostLock::Held held,
                                      std::shared_ptr<ConnectOutcome> outcome) {
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  carry.bring_up = std::move(tunnel);
  core->inner.with_lock([&](Inner& in) { feed(*core, in, finished, carry); });
  start_watching(core, carry);
  if (carry.discard) {
    auto& t = *carry.discard;
    auto stopping = shutdown_tunnel(std::move(t.stop), std::move(t.task), std::move(t.undo));
    co_await std::move(stopping);
  }
  held.release();
  if (!outcome->done.is_set()) {
    outcome->result = carry.reply.value_or(std::unexpected(std::string(k_superseded_text)));
    outcome->done.set();
  }
}

// The connect once the engine took it (server look-up, bring-up, host
// changes), as a task of the engine's own.
asio::awaitable<void> connect_sequence(std::shared_ptr<Core> core, VpnConfig config, std::uint64_t generation,
                                       std::chrono::steady_clock::time_point deadline,
                                       StopReceiver superseded, std::shared_ptr<ConnectOutcome> outcome) {
  auto executor = co_await asio::this_coro::executor;
  // Server addresses for the kill switch; look-ups are not bounded by the deadline.
  std::vector<net::IpAddress> servers;
  try {
    auto look_up = [&core, &config] { return core->parts.endpoint_ips(config); };
    auto operation = on_pool(core->parts.blocking, std::move(look_up));
    servers = co_await std::move(operation);
  } catch (const std::exception&) {
    servers.clear();
  }

  auto policy = core->inner.with_lock([&](Inner& in) {
    Carry carry(executor);
    feed(*core, in, event::ServersResolved{generation, servers}, carry);
    return in.split_policy;
  });

  std::vector<SplitRule> resolved;
  try {
    resolved = co_await domains::expand(policy, core->parts.blocking, core->parts.resolve_host);
  } catch (const std::exception&) {
    resolved.clear();
  }
  SplitRoutes routes = split::compute(domains::merge(policy, resolved));

  auto acquiring = core->host_lock.acquire();
  auto held = co_await std::move(acquiring);

  // Superseded while waiting for the lock or the look-ups: build nothing.
  const bool superseded_early =
      core->inner.with_lock([&](Inner& in) { return !in.machine.current(generation); });
  event::BringUpFinished finished{generation, event::NotRun{}, 0};
  std::optional<Tunnel> tunnel;
  if (!superseded_early) {
    auto bringing_up =
        run_bring_up(core, std::move(config), std::move(routes), deadline, std::move(superseded));
    BringUpResult result = co_await std::move(bringing_up);
    if (result) {
      finished.outcome = event::Up{result->device};
      tunnel = std::move(*result);
    } else {
      finished.outcome = event::Failed{result.error()};
    }
  }
  finished.wall_ms = unix_time_ms();
  auto finishing = finish_bring_up(core, std::move(finished), std::move(tunnel), std::move(held), outcome);
  co_await std::move(finishing);
}

// The sequence must always answer its caller and never leave the engine in
// connecting, even if something in it throws.
asio::awaitable<void> owned_connect(std::shared_ptr<Core> core, VpnConfig config, std::uint64_t generation,
                                    std::chrono::steady_clock::time_point deadline, StopReceiver superseded,
                                    std::shared_ptr<ConnectOutcome> outcome) {
  std::string fault;
  try {
    auto sequence =
        connect_sequence(core, std::move(config), generation, deadline, std::move(superseded), outcome);
    co_await std::move(sequence);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown error";
  }
  logger().error("VPN: connect failed unexpectedly: {}", fault);
  auto failing = finish_bring_up(
      core, event::BringUpFinished{generation, event::Failed{"connect failed: " + fault}, unix_time_ms()},
      std::nullopt, HostLock::Held{}, outcome);
  co_await std::move(failing);
}

} // namespace

// ---- operations ------------------------------------------------------------

InProcessBackend::InProcessBackend() : InProcessBackend(Parts{}) {}

InProcessBackend::InProcessBackend(Parts parts) : core_(std::make_shared<Core>(std::move(parts))) {}

// Nothing is undone here: the service shuts the engine down before it lets it go.
InProcessBackend::~InProcessBackend() = default;

VpnBackend::Task<VpnBackend::Result> InProcessBackend::connect(VpnConfig config) {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  core->inner.with_lock([&](Inner& in) {
    feed(*core, in, event::ConnectRequested{std::chrono::steady_clock::now(), in.connect_timeout}, carry);
  });
  if (!carry.start) co_return carry.reply.value_or(Result{});

  auto outcome = std::make_shared<ConnectOutcome>(executor);
  // The engine owns the sequence; the handle is dropped, so the task runs to
  // its end whatever becomes of this caller.
  (void)spawn_task(executor, owned_connect(core, std::move(config), carry.start->generation,
                                           carry.start->deadline, std::move(carry.superseded), outcome));
  co_await outcome->done.wait();
  co_return outcome->result;
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::disconnect() {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  std::uint64_t generation = 0;
  core->inner.with_lock([&](Inner& in) {
    feed(*core, in, event::DisconnectRequested{}, carry);
    generation = in.machine.generation();
  });
  if (!carry.teardown) co_return carry.reply.value_or(Result{});

  Carry after(executor);
  after.handed_release = std::move(carry.handed_release);
  const event::TeardownFinished finished{generation, after.handed_release.has_value()};
  auto& t = *carry.teardown;
  HostLock::Held held;
  if (!t.empty()) {
    auto acquiring = core->host_lock.acquire();
    held = co_await std::move(acquiring);
    auto stopping = shutdown_tunnel(std::move(t.stop), std::move(t.task), std::move(t.undo));
    co_await std::move(stopping);
  }
  // Still holding the host lock: a shutdown that waits for this teardown
  // finds the firewall released too.
  core->inner.with_lock([&](Inner& in) { feed(*core, in, finished, after); });
  co_return after.reply.value_or(Result{});
}

VpnBackend::Task<void> InProcessBackend::shutdown(std::chrono::steady_clock::duration limit) {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  core->inner.with_lock([&](Inner& in) { feed(*core, in, event::ShutdownRequested{}, carry); });

  // The host lock is free once a bring-up in progress has undone itself (it
  // was just given up) and a teardown in progress has finished; then this
  // tunnel's own teardown runs under it.
  auto teardown = [](std::shared_ptr<Core> core, TakenTunnel taken) -> asio::awaitable<void> {
    auto acquiring = core->host_lock.acquire();
    auto held = co_await std::move(acquiring);
    auto stopping = shutdown_tunnel(std::move(taken.stop), std::move(taken.task), std::move(taken.undo));
    co_await std::move(stopping);
  };
  auto work =
      spawn_task(executor, teardown(core, carry.teardown ? std::move(*carry.teardown) : TakenTunnel{}));
  const bool finished = co_await work.wait_for(limit);
  if (!finished) {
    logger().warn(
        "VPN: tunnel work still running after {} s at shutdown — leaving the rest to the next start",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  Carry last(executor);
  core->inner.with_lock([&](Inner& in) { feed(*core, in, event::ShutdownFinished{}, last); });
}

VpnBackend::Task<VpnStatus> InProcessBackend::status() {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  core->inner.with_lock([&](Inner& in) {
    // The task's own report may still be on its way.
    if (in.machine.state() == EngineState::connected && in.task && in.task.is_finished()) {
      feed(*core, in, event::TunnelExited{in.machine.generation()}, carry);
    }
  });
  auto undoing = undo_lost(core, std::move(carry.lost));
  co_await std::move(undoing);
  co_return core->inner.with_lock([&](Inner& in) {
    return in.machine.status(core->rx->load(std::memory_order_relaxed),
                             core->tx->load(std::memory_order_relaxed));
  });
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::set_kill_switch(bool enabled) {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Carry carry(executor);
  core->inner.with_lock([&](Inner& in) { feed(*core, in, event::KillSwitchSet{enabled}, carry); });
  co_return carry.reply.value_or(Result{});
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::set_split_policy(SplitPolicy policy) {
  auto core = core_;
  core->inner.with_lock([&](Inner& in) { in.split_policy = std::move(policy); });
  co_return Result{};
}

VpnBackend::Task<SplitPolicy> InProcessBackend::get_split_policy() {
  auto core = core_;
  co_return core->inner.with_lock([](Inner& in) { return in.split_policy; });
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::set_connect_timeout(std::chrono::seconds timeout) {
  auto core = core_;
  core->inner.with_lock([&](Inner& in) { in.connect_timeout = timeout; });
  co_return Result{};
}

VpnBackend::Task<std::chrono::seconds> InProcessBackend::connect_timeout() {
  auto core = core_;
  co_return core->inner.with_lock([](Inner& in) { return in.connect_timeout; });
}

} // namespace velk_lib::vpn::in_process
