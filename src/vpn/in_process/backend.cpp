#include "vpn/in_process/backend.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/guarded.hpp"
#include "vpn/in_process/host_lock.hpp"
#include "vpn/in_process/split.hpp"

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
constexpr std::string_view k_superseded = "connection superseded by a newer request";

// ---- server addresses ------------------------------------------------------

// "A valid port number": decimal 0 to 65535, one leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view text) {
  auto parsed = text::parse_int<std::uint16_t>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Every address of host:port in the resolver's order (duplicates kept); an IP
// address text is taken as it is.
std::vector<net::IpAddress> resolve_with_port(const std::string& host, std::uint16_t port) {
  if (auto literal = net::parse_ip(host)) return {*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one answer per address, not one per socket type
  addrinfo* found = nullptr;
  std::vector<net::IpAddress> addresses;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::vector<net::IpAddress> openvpn_remotes(const std::string& profile) {
  std::vector<net::IpAddress> addresses;
  std::string_view rest = profile;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    constexpr std::string_view prefix = "remote ";
    if (!line.starts_with(prefix)) continue;
    const auto words = text::split_whitespace(line.substr(prefix.size()));
    if (words.empty()) continue;
    std::uint16_t port = 1194;
    if (words.size() > 1) port = port_number(words[1]).value_or(1194);
    auto found = resolve_with_port(std::string(words[0]), port);
    addresses.insert(addresses.end(), found.begin(), found.end());
  }
  return addresses;
}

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
          return {c.peer.endpoint.ip};
        } else if constexpr (std::is_same_v<T, SsConfig>) {
          return resolve_with_port(c.server, c.server_port);
        } else if constexpr (std::is_same_v<T, OpenVpnConfig>) {
          return openvpn_remotes(c.config);
        } else {
          return resolve_with_port(c.server, port_number(c.port).value_or(443));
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

// An engaged kill switch: what it lets out and how to lift it.
struct KillSwitchGuard {
  firewall::Allowance allowed;
  UndoStep release;
};

struct Inner {
  VpnState state = VpnState::Disconnected;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> connected_since_ms;
  std::optional<StopSender> stop;
  TaskHandle task;
  UndoList undo;
  std::vector<net::IpAddress> endpoint_ips;
  std::string tunnel_device;
  bool kill_switch = false;
  std::optional<KillSwitchGuard> kill_switch_guard;
  SplitPolicy split_policy = default_split_policy();
  std::chrono::seconds connect_timeout = kDefaultConnectTimeout;
  std::uint64_t generation = 0;
  // Gives the bring-up in progress up when it fires (sent or dropped): raised
  // together with generation by disconnect and shutdown.
  std::optional<StopSender> bring_up_cancel;
  bool shutting_down = false; // no connect is accepted any more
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

// The end of a disconnect: nothing of the connection is left in the record.
void mark_disconnected(Inner& in) {
  in.state = VpnState::Disconnected;
  in.connected_since_ms.reset();
  in.last_error.reset();
  in.endpoint_ips.clear();
  in.tunnel_device.clear();
}

firewall::Allowance allowance_for(const std::vector<net::IpAddress>& servers, const std::string& device) {
  firewall::Allowance allowance{servers, {}};
  if (!device.empty()) allowance.devices.push_back(device);
  return allowance;
}

// Widens an engaged guard; keeps the old rules when nft refuses the new ones.
void widen_guard(firewall::Firewall& fw, KillSwitchGuard& guard, const firewall::Allowance& more) {
  auto wider = firewall::widened(guard.allowed, more);
  if (wider == guard.allowed) return;
  if (fw.replace(wider)) guard.allowed = std::move(wider);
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

// What a connect's task reports back to the caller.
struct ConnectOutcome {
  explicit ConnectOutcome(asio::any_io_executor executor) : done(std::move(executor)) {}
  OneShotEvent done;
  VpnBackend::Result result; // written once, before done is set
};

// Runs fn on the blocking pool and waits for it.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_pool(asio::any_io_executor pool, Fn fn) {
  co_return co_await asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> asio::awaitable<std::invoke_result_t<Fn>> { co_return fn(); },
      asio::use_awaitable);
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
  // (Never co_await inside a braced initialiser: g++ 12 destroys its temporaries twice.)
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

// Steps 4 to 8 of connect, as a task of the engine's own.
asio::awaitable<void> connect_sequence(std::shared_ptr<Core> core, VpnConfig config, std::uint64_t generation,
                                       std::chrono::steady_clock::time_point deadline, StopReceiver superseded,
                                       std::shared_ptr<ConnectOutcome> outcome) {
  auto finish = [&](VpnBackend::Result result) {
    outcome->result = std::move(result);
    outcome->done.set();
  };

  // Server addresses for the kill switch; look-ups are not bounded by the deadline.
  std::vector<net::IpAddress> servers;
  try {
    servers = co_await on_pool(core->parts.blocking, [&core, &config] { return core->parts.endpoint_ips(config); });
  } catch (const std::exception&) {
    servers.clear();
  }

  // A guard left by a lost connection must let the new servers through, or
  // this connection could never reach them.
  auto policy = core->inner.with_lock([&](Inner& in) {
    if (in.generation == generation && in.kill_switch_guard && !servers.empty()) {
      widen_guard(*core->parts.firewall, *in.kill_switch_guard, firewall::Allowance{servers, {}});
    }
    return in.split_policy;
  });

  std::vector<SplitRule> resolved;
  try {
    resolved = co_await domains::expand(policy, core->parts.blocking, core->parts.resolve_host);
  } catch (const std::exception&) {
    resolved.clear();
  }
  SplitRoutes routes = split::compute(domains::merge(policy, resolved));

  auto held = co_await core->host_lock.acquire();

  // Superseded while waiting for the lock or the look-ups: build nothing.
  const bool superseded_early = core->inner.with_lock([&](Inner& in) { return in.generation != generation; });
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  BringUpResult result = std::unexpected(std::string(k_superseded));
  if (!superseded_early) {
    auto bringing_up = run_bring_up(core, std::move(config), std::move(routes), deadline, std::move(superseded));
    result = co_await std::move(bringing_up);
  }

  // Commit: compare the generation and take the result in one hold.
  struct Abandoned {
    bool superseded = false;
    std::optional<Tunnel> tunnel;
  };
  Abandoned abandoned = core->inner.with_lock([&](Inner& in) -> Abandoned {
    if (in.generation != generation) {
      Abandoned a{true, std::nullopt};
      if (result) a.tunnel = std::move(*result);
      return a;
    }
    in.bring_up_cancel.reset();
    if (!result) {
      in.state = VpnState::Error;
      in.last_error = result.error();
      return {};
    }
    in.state = VpnState::Connected;
    in.connected_since_ms = unix_time_ms();
    in.stop = std::move(result->stop);
    in.task = std::move(result->task);
    in.undo = std::move(result->undo);
    in.endpoint_ips = servers;
    in.tunnel_device = result->device;
    if (in.kill_switch) {
      const auto allowance = allowance_for(in.endpoint_ips, in.tunnel_device);
      if (in.kill_switch_guard) {
        widen_guard(*core->parts.firewall, *in.kill_switch_guard, allowance);
      } else if (auto release = core->parts.firewall->engage(allowance)) {
        in.kill_switch_guard = KillSwitchGuard{allowance, std::move(*release)};
      } else {
        logger().warn(
            "VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need privileges / known server IP)");
      }
    }
    return {};
  });

  if (abandoned.superseded) {
    if (!superseded_early) logger().info("VPN: bring-up superseded by a newer request — abandoning it");
    if (abandoned.tunnel) {
      co_await shutdown_tunnel(std::move(abandoned.tunnel->stop), std::move(abandoned.tunnel->task),
                               std::move(abandoned.tunnel->undo));
    }
    held.release();
    finish(std::unexpected(std::string(k_superseded)));
    co_return;
  }
  held.release();
  if (!result) {
    finish(std::unexpected(result.error()));
  } else {
    finish({});
  }
}

// The sequence must always answer its caller and never leave the engine in
// connecting, even if something in it throws.
asio::awaitable<void> owned_connect(std::shared_ptr<Core> core, VpnConfig config, std::uint64_t generation,
                                    std::chrono::steady_clock::time_point deadline, StopReceiver superseded,
                                    std::shared_ptr<ConnectOutcome> outcome) {
  std::string fault;
  try {
    auto sequence = connect_sequence(core, std::move(config), generation, deadline, std::move(superseded), outcome);
    co_await std::move(sequence);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown error";
  }
  logger().error("VPN: connect failed unexpectedly: {}", fault);
  const std::string text = "connect failed: " + fault;
  core->inner.with_lock([&](Inner& in) {
    if (in.generation != generation || in.state != VpnState::Connecting) return;
    in.state = VpnState::Error;
    in.last_error = text;
  });
  if (!outcome->done.is_set()) {
    outcome->result = std::unexpected(text);
    outcome->done.set();
  }
}

} // namespace

// ---- operations ------------------------------------------------------------

InProcessBackend::InProcessBackend() : InProcessBackend(Parts{}) {}

InProcessBackend::InProcessBackend(Parts parts) : core_(std::make_shared<Core>(std::move(parts))) {}

// Nothing is undone here: the service disconnects before it lets the engine go.
InProcessBackend::~InProcessBackend() = default;

VpnBackend::Task<VpnBackend::Result> InProcessBackend::connect(VpnConfig config) {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  auto cancel = make_stop_signal(executor);
  struct Claim {
    std::uint64_t generation;
    std::chrono::steady_clock::time_point deadline;
  };
  auto claim = core->inner.with_lock([&](Inner& in) -> std::expected<Claim, std::string> {
    // A service on its way out starts nothing it could not take down again.
    if (in.shutting_down) return std::unexpected(std::string(k_superseded));
    if (in.state == VpnState::Connecting || in.state == VpnState::Connected) {
      return std::unexpected(std::string("Already connected"));
    }
    in.generation += 1;
    in.state = VpnState::Connecting;
    in.last_error.reset();
    in.bring_up_cancel = std::move(cancel.first);
    return Claim{in.generation, std::chrono::steady_clock::now() + in.connect_timeout};
  });
  if (!claim) co_return std::unexpected(claim.error());
  core->rx->store(0, std::memory_order_relaxed);
  core->tx->store(0, std::memory_order_relaxed);

  auto outcome = std::make_shared<ConnectOutcome>(executor);
  // The engine owns the sequence; the handle is dropped, so the task runs to
  // its end whatever becomes of this caller.
  (void)spawn_task(executor, owned_connect(core, std::move(config), claim->generation, claim->deadline,
                                           std::move(cancel.second), outcome));
  co_await outcome->done.wait();
  co_return outcome->result;
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::disconnect() {
  auto core = core_;
  struct Taken {
    std::uint64_t generation = 0;
    TakenTunnel tunnel;
    std::optional<KillSwitchGuard> guard;
  };
  auto taken = core->inner.with_lock([](Inner& in) -> std::optional<Taken> {
    if (in.state == VpnState::Disconnected) return std::nullopt;
    in.generation += 1;
    in.state = VpnState::Disconnecting;
    in.bring_up_cancel.reset();
    Taken t{in.generation, take_tunnel(in), std::move(in.kill_switch_guard)};
    in.kill_switch_guard.reset();
    return t;
  });
  if (!taken) co_return Result{};

  auto release_guard = [&] {
    if (!taken->guard) return;
    core->inner.with_lock([&](Inner& in) {
      // A newer connect may have engaged a lockdown of its own meanwhile; the
      // table is then its, and must stay.
      if (!in.kill_switch_guard) std::move(taken->guard->release).run();
    });
  };
  if (!taken->tunnel.empty()) {
    auto held = co_await core->host_lock.acquire();
    auto& t = taken->tunnel;
    co_await shutdown_tunnel(std::move(t.stop), std::move(t.task), std::move(t.undo));
    // Still holding the host lock: a shutdown that waits for this teardown
    // finds the firewall released too.
    release_guard();
  } else {
    release_guard();
  }
  core->inner.with_lock([&](Inner& in) {
    // Only while no newer connect or disconnect has begun since.
    if (in.generation != taken->generation) return;
    mark_disconnected(in);
  });
  co_return Result{};
}

VpnBackend::Task<void> InProcessBackend::shutdown(std::chrono::steady_clock::duration limit) {
  auto core = core_;
  auto taken = core->inner.with_lock([](Inner& in) {
    in.shutting_down = true;
    if (in.state != VpnState::Disconnected) {
      in.generation += 1;
      in.state = VpnState::Disconnecting;
    }
    in.bring_up_cancel.reset();
    return take_tunnel(in);
  });

  // The host lock is free once a bring-up in progress has undone itself (it
  // was just given up) and a teardown in progress has finished; then this
  // tunnel's own teardown runs under it.
  auto executor = co_await asio::this_coro::executor;
  auto teardown = [](std::shared_ptr<Core> core, TakenTunnel taken) -> asio::awaitable<void> {
    auto held = co_await core->host_lock.acquire();
    co_await shutdown_tunnel(std::move(taken.stop), std::move(taken.task), std::move(taken.undo));
  };
  auto work = spawn_task(executor, teardown(core, std::move(taken)));
  const bool finished = co_await work.wait_for(limit);
  if (!finished) {
    logger().warn("VPN: tunnel work still running after {} s at shutdown — leaving the rest to the next start",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }

  // Released last, after the tunnel's undo steps, however the wait ended.
  core->inner.with_lock([](Inner& in) {
    if (in.kill_switch_guard) {
      auto guard = std::move(*in.kill_switch_guard);
      in.kill_switch_guard.reset();
      std::move(guard.release).run();
    }
    mark_disconnected(in);
  });
}

VpnBackend::Task<VpnStatus> InProcessBackend::status() {
  auto core = core_;
  auto lost = core->inner.with_lock([](Inner& in) -> std::optional<TakenTunnel> {
    if (in.state != VpnState::Connected || !in.task || !in.task.is_finished()) return std::nullopt;
    logger().warn("VPN: tunnel engine exited unexpectedly — marking connection lost");
    in.state = VpnState::Error;
    in.last_error = "connection lost";
    in.connected_since_ms.reset();
    return take_tunnel(in);
  });
  if (lost) {
    auto held = co_await core->host_lock.acquire();
    lost->stop.reset();
    lost->task = TaskHandle();
    lost->undo.run_all();
  }
  co_return core->inner.with_lock([&](Inner& in) {
    VpnStatus status;
    status.state = in.state;
    status.bytes_rx = core->rx->load(std::memory_order_relaxed);
    status.bytes_tx = core->tx->load(std::memory_order_relaxed);
    status.connected_since_ms = in.connected_since_ms;
    status.error = in.last_error;
    status.kill_switch = in.kill_switch;
    return status;
  });
}

VpnBackend::Task<VpnBackend::Result> InProcessBackend::set_kill_switch(bool enabled) {
  auto core = core_;
  co_return core->inner.with_lock([&](Inner& in) -> Result {
    in.kill_switch = enabled;
    if (enabled) {
      if (in.state != VpnState::Connected || in.kill_switch_guard) return {};
      if (in.endpoint_ips.empty()) {
        return std::unexpected(std::string("kill switch: no known server endpoint — reconnect to enable"));
      }
      const auto allowance = allowance_for(in.endpoint_ips, in.tunnel_device);
      auto release = core->parts.firewall->engage(allowance);
      if (!release) return std::unexpected(std::string("kill switch: could not engage firewall (need privileges)"));
      in.kill_switch_guard = KillSwitchGuard{allowance, std::move(*release)};
      return {};
    }
    if (in.kill_switch_guard) {
      auto guard = std::move(*in.kill_switch_guard);
      in.kill_switch_guard.reset();
      std::move(guard.release).run();
    }
    return {};
  });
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
