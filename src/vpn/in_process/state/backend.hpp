// InProcessBackend: the tunnel engine of this process. It runs at most one
// tunnel at a time and implements the engine front (VpnBackend).
//
// State. The state machine (engine_state.hpp) decides every transition: each
// operation, each finished bring-up or teardown and each tunnel that ends by
// itself is one event fed to it, and the coroutines here only carry out the
// actions it returns. The machine and the resources its actions act on (the
// tunnel's task, stop signal and undo steps, the kill switch's release) live
// in one record behind one mutex, reached only through Guarded::with_lock, so
// the mutex is never held across an asynchronous wait; the only blocking work
// under it is running `nft` for the kill switch. Two shared atomic byte
// counters live outside it.
//
// Connect. The caller's connect claims the engine (state connecting), then
// starts the rest of the sequence as a task the engine owns and waits for
// its outcome. A caller that gives up or is cancelled therefore never leaves
// the engine stuck in connecting: the task still commits, or, when
// superseded, tears down what it built. The sequence:
//   server addresses (for the kill switch; a lingering kill-switch guard is
//   widened with them at once) -> policy copy -> host-name rules resolved on
//   the blocking pool -> split routes -> [host lock] bring-up of the kind
//   (bring_up.hpp) -> commit or abandon [host lock released].
//
// Host changes. One asynchronous host lock serialises every bring-up and
// every teardown (disconnect's, an abandoned bring-up's, and the undo steps
// of a lost tunnel), so their routes, DNS and pidfile
// changes never interleave. Replies do not wait for it: a disconnect during a
// bring-up returns at once.
//
// Kill switch. The firewall is engaged at commit when the flag is set, or by
// set_kill_switch while connected; it lets out the server addresses and the
// tunnel's device. After a lost connection the guard stays engaged until
// disconnect or set_kill_switch(false); a connect meanwhile widens it (one
// atomic table replacement each time) with its server addresses before the
// bring-up and with its device at the commit. All firewall changes happen
// under the mutex, and a released guard only deletes the table when no newer
// guard owns it.
//
// A lost tunnel. Every committed tunnel's task is watched: when it ends by
// itself the engine marks the connection lost and runs its undo steps at once
// (status notices it too, should the report still be on its way).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/net_addr.hpp"
#include "vpn/in_process/state/bring_ups.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/host/domains.hpp"
#include "vpn/in_process/host/firewall.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/types.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_lib::vpn::in_process {

// The server addresses of a configuration, for the kill switch: its kind's
// server_addresses. Blocking (host names are looked up); a look-up error gives
// no address and no message.
//   WireGuard: the peer endpoint's address. Shadowsocks: server with
//   server_port. OpenVPN: the remotes openvpn tries, in order (port 1194 when
//   missing or invalid). OpenConnect: server with port (443 when empty or
//   invalid).
std::vector<net::IpAddress> endpoint_ips_from_config(const VpnConfig& config);

// Stops a tunnel and undoes its host changes: sends the stop signal and waits
// up to 8 s for the task (never aborting it), or, without a stop sender,
// aborts the task and waits up to 3 s; then runs the undo steps last-first.
boost::asio::awaitable<void> shutdown_tunnel(std::optional<StopSender> stop, TaskHandle task, UndoList undo);

// The process-wide pool for blocking work (two threads, made on first use).
boost::asio::any_io_executor default_blocking_executor();

// How long shutdown waits for the tunnel work in progress: a supervisor
// gets 8 s to stop its program, then the undo steps run.
inline constexpr std::chrono::seconds k_shutdown_wait{20};

class InProcessBackend final : public VpnBackend {
public:
  // What the engine drives. The defaults are the real ones; tests replace them.
  struct Parts {
    BringUpTable bring_ups = default_bring_ups();
    std::shared_ptr<firewall::Firewall> firewall = std::make_shared<firewall::NftFirewall>();
    std::function<std::vector<net::IpAddress>(const VpnConfig&)> endpoint_ips = endpoint_ips_from_config;
    domains::Resolver resolve_host = domains::resolve_host;
    boost::asio::any_io_executor blocking = default_blocking_executor();
  };

  // The engine in its start state: disconnected, kill switch off, the default
  // split policy, a 60 s connect time-out, counters 0.
  InProcessBackend();
  explicit InProcessBackend(Parts parts);
  ~InProcessBackend() override;

  Task<Result> connect(VpnConfig config) override;
  Task<Result> disconnect() override;
  Task<VpnStatus> status() override;
  Task<Result> set_kill_switch(bool enabled) override;
  Task<Result> set_split_policy(SplitPolicy policy) override;
  Task<SplitPolicy> get_split_policy() override;
  Task<Result> set_connect_timeout(std::chrono::seconds timeout) override;
  Task<std::chrono::seconds> connect_timeout() override;

  // The engine's last operation, for a process about to end: from now on
  // every connect fails with "connection superseded by a newer request"; a
  // bring-up in progress is given up and undoes itself, a teardown in
  // progress finishes, the tunnel is torn down and then the kill switch is
  // released. Waits at most `limit` for the tunnel work; what it could not
  // wait for is repaired at the next start.
  Task<void> shutdown(std::chrono::steady_clock::duration limit = k_shutdown_wait);

  struct Core;

private:
  std::shared_ptr<Core> core_;
};

} // namespace velk_lib::vpn::in_process
