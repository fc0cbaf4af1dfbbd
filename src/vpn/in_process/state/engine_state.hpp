// The engine's state machine: what the engine is doing and what it must do
// next, decided apart from doing it. No locks, tasks, sockets or clocks here:
// events (with the time they happened) in, the next state and a list of
// actions out. InProcessBackend (backend.cpp) feeds it every event under its
// mutex and carries the actions out; it writes no state of its own.
//
//   disconnected --connect--> connecting --bring-up up--> connected
//        ^                       |  \--bring-up failed--> error
//        |                       |                          ^
//        |                       |          connected --tunnel exited-+
//        +--teardown finished-- disconnecting <--disconnect-- (any but disconnected)
//   any --shutdown--> shutting_down --shutdown finished--> shut_down
//
// A generation counter, raised by every accepted connect and every effective
// disconnect or shutdown, tells a bring-up, a teardown or a tunnel's exit
// whether it still belongs to the current connection: the events carry the
// generation they started under, and a stale one changes nothing but its own
// resources.
//
// The kill switch: the machine knows whether a lockdown is engaged and what it
// lets out; the engine holds the release step. Engaging or widening is an
// action whose outcome comes back as FirewallDone before the engine unlocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/net_addr.hpp"
#include "util/stop_texts.hpp"
#include "vpn/in_process/host/firewall.hpp"
#include "vpn/types.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_lib::vpn::in_process {

enum class EngineState : std::uint8_t {
  disconnected,
  connecting,    // a bring-up is running
  connected,     // a tunnel is up and the engine owns it
  disconnecting, // a teardown is running
  error,         // a bring-up failed or the tunnel died; a lockdown may stay engaged
  shutting_down, // the process is ending: the last teardown is running
  shut_down,     // nothing runs and nothing new is accepted
};

// What status reports for a state.
VpnState reported(EngineState state);

using SteadyTime = std::chrono::steady_clock::time_point;

namespace event {

struct ConnectRequested {
  SteadyTime now;
  std::chrono::seconds timeout; // the engine's connect time-out
};
// The bring-up's server addresses are known (before the bring-up runs).
struct ServersResolved {
  std::uint64_t generation;
  std::vector<net::IpAddress> servers;
};
// How a bring-up ended.
struct NotRun {}; // given up before it changed anything
struct Failed {
  std::string text;
};
struct Up {
  std::string device; // the tunnel's traffic leaves through it
};
struct BringUpFinished {
  std::uint64_t generation;
  std::variant<NotRun, Failed, Up> outcome;
  std::uint64_t wall_ms; // Unix time of the commit, in milliseconds
};
// The tunnel's task ended by itself.
struct TunnelExited {
  std::uint64_t generation;
};
struct DisconnectRequested {};
// A disconnect's teardown is done; holds_firewall: it was handed the lockdown.
struct TeardownFinished {
  std::uint64_t generation;
  bool holds_firewall;
};
struct KillSwitchSet {
  bool enabled;
};
// The outcome of the engage or widen the last actions asked for.
struct FirewallDone {
  bool ok;
};
struct ShutdownRequested {};
// The shutdown's teardown is done, or no longer waited for.
struct ShutdownFinished {};

} // namespace event

using Event =
    std::variant<event::ConnectRequested, event::ServersResolved, event::BringUpFinished, event::TunnelExited,
                 event::DisconnectRequested, event::TeardownFinished, event::KillSwitchSet,
                 event::FirewallDone, event::ShutdownRequested, event::ShutdownFinished>;

namespace action {

// Answers the caller of the operation that fed the event.
struct Reply {
  VpnBackend::Result result;
  bool operator==(const Reply&) const = default;
};
// Both byte counters to 0.
struct ResetCounters {
  bool operator==(const ResetCounters&) const = default;
};
// Runs the connect sequence for this generation, with this deadline.
struct StartBringUp {
  std::uint64_t generation;
  SteadyTime deadline;
  bool operator==(const StartBringUp&) const = default;
};
// Fires the running bring-up's cancel signal (harmless once it has finished).
struct CancelBringUp {
  bool operator==(const CancelBringUp&) const = default;
};
// The finished bring-up's tunnel becomes the engine's; its task is watched,
// and its end comes back as TunnelExited{generation}.
struct KeepTunnel {
  std::uint64_t generation;
  bool operator==(const KeepTunnel&) const = default;
};
// Tears the finished bring-up's tunnel down: it came up too late.
struct DiscardTunnel {
  bool operator==(const DiscardTunnel&) const = default;
};
// Takes the engine's tunnel out and tears it down (stop, wait, undo) under
// the host lock.
struct TearDownTunnel {
  std::uint64_t generation;
  bool operator==(const TearDownTunnel&) const = default;
};
// Takes the dead tunnel out and runs its undo steps under the host lock.
struct UndoLostTunnel {
  bool operator==(const UndoLostTunnel&) const = default;
};
struct EngageFirewall {
  firewall::Allowance allowance;
  bool operator==(const EngageFirewall&) const = default;
};
// Replaces the engaged lockdown's rules with wider ones.
struct WidenFirewall {
  firewall::Allowance allowance;
  bool operator==(const WidenFirewall&) const = default;
};
// Lifts the engaged lockdown now.
struct ReleaseFirewall {
  bool operator==(const ReleaseFirewall&) const = default;
};
// Gives the engaged lockdown's release to the teardown, which lifts it after
// the tunnel's undo steps.
struct HandOverFirewall {
  bool operator==(const HandOverFirewall&) const = default;
};
// The teardown lifts the lockdown it was handed.
struct ReleaseHandedFirewall {
  bool operator==(const ReleaseHandedFirewall&) const = default;
};
enum class Notice : std::uint8_t {
  connection_lost,      // "VPN: tunnel engine exited unexpectedly — marking connection lost"
  bring_up_superseded,  // "VPN: bring-up superseded by a newer request — abandoning it"
  lockdown_not_engaged, // "VPN(ks): kill switch enabled but firewall lockdown could not be engaged ..."
};
struct Log {
  Notice notice;
  bool operator==(const Log&) const = default;
};

} // namespace action

using Action =
    std::variant<action::Reply, action::ResetCounters, action::StartBringUp, action::CancelBringUp,
                 action::KeepTunnel, action::DiscardTunnel, action::TearDownTunnel, action::UndoLostTunnel,
                 action::EngageFirewall, action::WidenFirewall, action::ReleaseFirewall,
                 action::HandOverFirewall, action::ReleaseHandedFirewall, action::Log>;

struct Transition {
  EngineState state; // the state after the event
  std::vector<Action> actions;
};

// The page stops retrying a connect on these two (util/stop_texts.hpp).
inline constexpr const char* k_superseded_text = "connection superseded by a newer request";
static_assert(std::string_view(k_superseded_text).starts_with(stop_texts::k_connection_superseded));
inline constexpr const char* k_already_connected_text = stop_texts::k_already_connected;
inline constexpr const char* k_connection_lost_text = "connection lost";
inline constexpr const char* k_no_endpoint_text =
    "kill switch: no known server endpoint — reconnect to enable";
inline constexpr const char* k_cannot_engage_text =
    "kill switch: could not engage firewall (need privileges)";

class EngineMachine {
public:
  // The one transition function: checks the state, moves on, says what to do.
  Transition handle(const Event& event);

  EngineState state() const { return state_; }
  std::uint64_t generation() const { return generation_; }
  // True while the bring-up of this generation may still commit.
  bool current(std::uint64_t generation) const {
    return generation == generation_ && state_ == EngineState::connecting;
  }

  const std::optional<std::string>& last_error() const { return last_error_; }
  std::optional<std::uint64_t> connected_since_ms() const { return connected_since_ms_; }
  const std::vector<net::IpAddress>& endpoint_ips() const { return endpoint_ips_; }
  bool kill_switch() const { return kill_switch_; }
  // What the engaged lockdown lets out; none while not engaged.
  const std::optional<firewall::Allowance>& lockdown() const { return lockdown_; }

  VpnStatus status(std::uint64_t bytes_rx, std::uint64_t bytes_tx) const;

private:
  using Actions = std::vector<Action>;

  Actions on_connect_requested(const event::ConnectRequested& e);
  Actions on_servers_resolved(const event::ServersResolved& e);
  Actions on_bring_up_finished(const event::BringUpFinished& e);
  Actions on_tunnel_exited(const event::TunnelExited& e);
  Actions on_disconnect_requested(const event::DisconnectRequested& e);
  Actions on_teardown_finished(const event::TeardownFinished& e);
  Actions on_kill_switch_set(const event::KillSwitchSet& e);
  Actions on_firewall_done(const event::FirewallDone& e);
  Actions on_shutdown_requested(const event::ShutdownRequested& e);
  Actions on_shutdown_finished(const event::ShutdownFinished& e);

  // Engages, or widens an engaged lockdown, to let `allowance` out too.
  void lock_down(const firewall::Allowance& allowance, bool for_user, Actions& actions);
  void forget_connection();

  // A firewall change asked for and not yet answered by FirewallDone.
  struct PendingFirewall {
    firewall::Allowance allowance;
    bool widen;    // a replacement of the engaged rules
    bool for_user; // set_kill_switch waits for it: its reply depends on the outcome
  };

  EngineState state_ = EngineState::disconnected;
  std::uint64_t generation_ = 0;
  std::optional<std::string> last_error_;
  std::optional<std::uint64_t> connected_since_ms_;
  std::vector<net::IpAddress> bring_up_servers_; // the running bring-up's, until its commit
  std::vector<net::IpAddress> endpoint_ips_;
  std::string device_;
  bool kill_switch_ = false;
  std::optional<firewall::Allowance> lockdown_;
  std::optional<PendingFirewall> pending_firewall_;
};

} // namespace velk_lib::vpn::in_process
