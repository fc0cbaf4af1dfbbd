// Bring-ups: how each tunnel kind comes up. The engine's connect sequence
// claims the engine, works out the server addresses and split routes, then
// hands over to the bring-up registered for the configuration's kind, and
// finally commits (or abandons) what the bring-up returns.
//
// Writing a bring-up
// ------------------
// Derive from BringUp and implement bring_up(). It runs as a coroutine inside
// a task the engine owns, holding the engine's host lock, so no other
// bring-up or teardown changes routes, DNS or pidfiles meanwhile; it must not
// take the engine mutex (it never sees it). It receives the configuration
// (always of its own kind), the connection's SplitRoutes and a BringUpContext
// (deadline, executors, byte counters). It returns either
//   * a Tunnel: the task that carries the traffic (spawn it with spawn_task on
//     context.executor), the stop sender that task listens to (leave it empty
//     for a task that can only be aborted), the undo steps of every host change
//     made (pushed in the order the changes were made) and the name of the
//     network device the tunnel's traffic leaves through (the kill switch lets
//     traffic out through it), or
//   * an error text, which becomes connect's error text unchanged. Before it
//     returns an error, a bring-up removes everything it made (abort or stop
//     its task, run its undo steps): nothing of a failed attempt remains.
// Blocking work (ip, nft, file system, name look-ups) may run on the calling
// thread or on context.blocking; waiting (for readiness, the deadline) must be
// asynchronous.
//
// Registering one
// ---------------
// Each kind keeps its bring-up in its own folder beside this file
// (wireguard/, shadowsocks/, openvpn/, openconnect/). Add it to the table in
// default_bring_ups() (state/bring_ups.cpp), which holds the bring-ups of all
// four kinds:
//     table.add(TunnelKind::wireguard, tunnel::make_bring_up());
// Tests build a table of their own and hand it to InProcessBackend. A kind
// without a registered bring-up fails connect with
// "WireGuard tunnels are not available in this build" (and so on).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/kinds.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

// The engine names kinds by the table of kinds (vpn/kinds.hpp).
using TunnelKind = VpnKind;
inline constexpr std::size_t k_tunnel_kinds = k_vpn_kinds.size();

TunnelKind kind_of(const VpnConfig& config);
// "WireGuard", "Shadowsocks", "OpenVPN", "OpenConnect"
std::string_view display_name(TunnelKind kind);

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct BringUpContext {
  boost::asio::any_io_executor executor;          // the engine's runtime: spawn tunnel tasks here
  boost::asio::any_io_executor blocking;          // the pool for blocking work
  std::chrono::steady_clock::time_point deadline; // the connect time-out, already running
  ByteCounter rx; // bytes received; only tunnels that count traffic add to them
  ByteCounter tx; // bytes sent
  // Fires when the engine gives this bring-up up (a disconnect, the service
  // shutting down): a bring-up that waits stops waiting, removes what it
  // made and fails.
  StopReceiver superseded;
};

// A tunnel that came up: what every kind's start returns, and what the engine
// keeps. After the commit the engine owns all of it.
struct Tunnel {
  std::optional<StopSender> stop; // none: teardown aborts the task instead
  TaskHandle task;
  UndoList undo;
  std::string device; // the network device the tunnel's traffic leaves through
};

using BringUpResult = std::expected<Tunnel, std::string>;

class BringUp {
public:
  virtual ~BringUp() = default;
  virtual boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                         BringUpContext context) = 0;
};

class BringUpTable {
public:
  void add(TunnelKind kind, std::shared_ptr<BringUp> bring_up) {
    entries_[static_cast<std::size_t>(kind)] = std::move(bring_up);
  }
  // None when no bring-up is registered for the kind.
  std::shared_ptr<BringUp> find(TunnelKind kind) const { return entries_[static_cast<std::size_t>(kind)]; }

private:
  std::array<std::shared_ptr<BringUp>, k_tunnel_kinds> entries_;
};

// The error text for a kind without a bring-up.
std::string missing_bring_up_text(TunnelKind kind);

} // namespace velk_lib::vpn::in_process
