#include "vpn/in_process/state/engine_state.hpp"

#include <type_traits>
#include <utility>

namespace velk_lib::vpn::in_process {

namespace {

action::Reply ok() { return action::Reply{VpnBackend::Result{}}; }
action::Reply fail(std::string text) { return action::Reply{std::unexpected(std::move(text))}; }

} // namespace

VpnState reported(EngineState state) {
  switch (state) {
    case EngineState::connecting:
      return VpnState::Connecting;
    case EngineState::connected:
      return VpnState::Connected;
    case EngineState::disconnecting:
    case EngineState::shutting_down:
      return VpnState::Disconnecting;
    case EngineState::error:
      return VpnState::Error;
    case EngineState::disconnected:
    case EngineState::shut_down:
      break;
  }
  return VpnState::Disconnected;
}

Transition EngineMachine::handle(const Event& event) {
  auto actions = std::visit(
      [this](const auto& e) -> Actions {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::ConnectRequested>)
          return on_connect_requested(e);
        else if constexpr (std::is_same_v<E, event::ServersResolved>)
          return on_servers_resolved(e);
        else if constexpr (std::is_same_v<E, event::BringUpFinished>)
          return on_bring_up_finished(e);
        else if constexpr (std::is_same_v<E, event::TunnelExited>)
          return on_tunnel_exited(e);
        else if constexpr (std::is_same_v<E, event::DisconnectRequested>)
          return on_disconnect_requested(e);
        else if constexpr (std::is_same_v<E, event::TeardownFinished>)
          return on_teardown_finished(e);
        else if constexpr (std::is_same_v<E, event::KillSwitchSet>)
          return on_kill_switch_set(e);
        else if constexpr (std::is_same_v<E, event::FirewallDone>)
          return on_firewall_done(e);
        else if constexpr (std::is_same_v<E, event::ShutdownRequested>)
          return on_shutdown_requested(e);
        else
          return on_shutdown_finished(e);
      },
      event);
  return Transition{state_, std::move(actions)};
}

VpnStatus EngineMachine::status(std::uint64_t bytes_rx, std::uint64_t bytes_tx) const {
  VpnStatus status;
  status.state = reported(state_);
  status.bytes_rx = bytes_rx;
  status.bytes_tx = bytes_tx;
  status.connected_since_ms = connected_since_ms_;
  status.error = last_error_;
  status.kill_switch = kill_switch_; // the setting, not whether a lockdown is engaged
  return status;
}

EngineMachine::Actions EngineMachine::on_connect_requested(const event::ConnectRequested& e) {
  switch (state_) {
    case EngineState::shutting_down:
    case EngineState::shut_down:
      // A process on its way out starts nothing it could not take down again.
      return {fail(k_superseded_text)};
    case EngineState::connecting:
    case EngineState::connected:
      return {fail(k_already_connected_text)};
    case EngineState::disconnected:
    case EngineState::disconnecting: // the teardown finishes first: bring-ups wait for the host lock
    case EngineState::error:
      break;
  }
  generation_ += 1;
  state_ = EngineState::connecting;
  last_error_.reset();
  bring_up_servers_.clear();
  return {action::ResetCounters{}, action::StartBringUp{generation_, e.now + e.timeout}};
}

EngineMachine::Actions EngineMachine::on_servers_resolved(const event::ServersResolved& e) {
  if (!current(e.generation)) return {};
  bring_up_servers_ = e.servers;
  // A lockdown left by a lost connection must let the new servers through,
  // or this connection could never reach them.
  Actions actions;
  if (lockdown_ && !e.servers.empty()) lock_down(firewall::Allowance{e.servers, {}}, false, actions);
  return actions;
}

EngineMachine::Actions EngineMachine::on_bring_up_finished(const event::BringUpFinished& e) {
  const bool came_up = std::holds_alternative<event::Up>(e.outcome);
  if (!current(e.generation) || std::holds_alternative<event::NotRun>(e.outcome)) {
    // The state belongs to the newer request; only this bring-up's own tunnel goes.
    Actions actions;
    if (!std::holds_alternative<event::NotRun>(e.outcome)) {
      actions.push_back(action::Log{action::Notice::bring_up_superseded});
    }
    if (came_up) actions.push_back(action::DiscardTunnel{});
    actions.push_back(fail(k_superseded_text));
    return actions;
  }
  if (const auto* failed = std::get_if<event::Failed>(&e.outcome)) {
    state_ = EngineState::error;
    last_error_ = failed->text;
    bring_up_servers_.clear();
    return {action::CancelBringUp{}, fail(failed->text)};
  }
  state_ = EngineState::connected;
  connected_since_ms_ = e.wall_ms;
  endpoint_ips_ = std::exchange(bring_up_servers_, {});
  device_ = std::get<event::Up>(e.outcome).device;
  Actions actions{action::CancelBringUp{}, action::KeepTunnel{e.generation}};
  if (kill_switch_) {
    firewall::Allowance allowance{endpoint_ips_, {}};
    if (!device_.empty()) allowance.devices.push_back(device_);
    lock_down(allowance, false, actions);
  }
  actions.push_back(ok());
  return actions;
}

EngineMachine::Actions EngineMachine::on_tunnel_exited(const event::TunnelExited& e) {
  if (state_ != EngineState::connected || e.generation != generation_) return {};
  state_ = EngineState::error;
  last_error_ = k_connection_lost_text;
  connected_since_ms_.reset();
  // The lockdown and the server addresses stay: an engaged kill switch goes on
  // blocking traffic after the loss.
  return {action::Log{action::Notice::connection_lost}, action::UndoLostTunnel{}};
}

EngineMachine::Actions EngineMachine::on_disconnect_requested(const event::DisconnectRequested&) {
  switch (state_) {
    case EngineState::disconnected:
    case EngineState::shutting_down: // the shutdown's teardown takes everything down
    case EngineState::shut_down:
      return {ok()};
    case EngineState::connecting:
    case EngineState::connected:
    case EngineState::disconnecting:
    case EngineState::error:
      break;
  }
  generation_ += 1;
  state_ = EngineState::disconnecting;
  bring_up_servers_.clear();
  Actions actions{action::CancelBringUp{}, action::TearDownTunnel{generation_}};
  if (lockdown_) {
    // Lifted only after the tunnel's own undo steps have run.
    actions.push_back(action::HandOverFirewall{});
    lockdown_.reset();
  }
  return actions;
}

EngineMachine::Actions EngineMachine::on_teardown_finished(const event::TeardownFinished& e) {
  Actions actions;
  // A newer connect may have engaged a lockdown of its own meanwhile: the
  // table is then its, and must stay.
  if (e.holds_firewall && !lockdown_) actions.push_back(action::ReleaseHandedFirewall{});
  // Only while no newer connect, disconnect or shutdown has begun since.
  if (e.generation == generation_ && state_ == EngineState::disconnecting) {
    state_ = EngineState::disconnected;
    forget_connection();
  }
  actions.push_back(ok());
  return actions;
}

EngineMachine::Actions EngineMachine::on_kill_switch_set(const event::KillSwitchSet& e) {
  // Stored before any check: the flag stays set even when the reply is an error.
  kill_switch_ = e.enabled;
  if (!e.enabled) {
    if (!lockdown_) return {ok()};
    lockdown_.reset();
    return {action::ReleaseFirewall{}, ok()};
  }
  // Not connected: the next commit engages it. Already engaged: nothing to do.
  if (state_ != EngineState::connected || lockdown_) return {ok()};
  if (endpoint_ips_.empty()) return {fail(k_no_endpoint_text)};
  firewall::Allowance allowance{endpoint_ips_, {}};
  if (!device_.empty()) allowance.devices.push_back(device_);
  Actions actions;
  lock_down(allowance, true, actions); // the reply follows FirewallDone
  return actions;
}

EngineMachine::Actions EngineMachine::on_firewall_done(const event::FirewallDone& e) {
  if (!pending_firewall_) return {};
  auto pending = std::move(*pending_firewall_);
  pending_firewall_.reset();
  if (e.ok) lockdown_ = std::move(pending.allowance);
  if (pending.for_user) return {e.ok ? ok() : fail(k_cannot_engage_text)};
  // A refused widening keeps the previous rules loaded; a refused engage at
  // the commit is only a warning.
  if (!e.ok && !pending.widen) return {action::Log{action::Notice::lockdown_not_engaged}};
  return {};
}

EngineMachine::Actions EngineMachine::on_shutdown_requested(const event::ShutdownRequested&) {
  if (state_ == EngineState::shutting_down || state_ == EngineState::shut_down) return {};
  if (state_ != EngineState::disconnected) generation_ += 1;
  state_ = EngineState::shutting_down;
  bring_up_servers_.clear();
  return {action::CancelBringUp{}, action::TearDownTunnel{generation_}};
}

EngineMachine::Actions EngineMachine::on_shutdown_finished(const event::ShutdownFinished&) {
  if (state_ != EngineState::shutting_down) return {};
  state_ = EngineState::shut_down;
  forget_connection();
  // Released last, after the tunnel's undo steps, however the wait ended.
  if (!lockdown_) return {};
  lockdown_.reset();
  return {action::ReleaseFirewall{}};
}

void EngineMachine::lock_down(const firewall::Allowance& allowance, bool for_user, Actions& actions) {
  if (lockdown_) {
    auto wider = firewall::widened(*lockdown_, allowance);
    if (wider == *lockdown_) {
      if (for_user) actions.push_back(ok());
      return;
    }
    pending_firewall_ = PendingFirewall{wider, true, for_user};
    actions.push_back(action::WidenFirewall{std::move(wider)});
    return;
  }
  pending_firewall_ = PendingFirewall{allowance, false, for_user};
  actions.push_back(action::EngageFirewall{allowance});
}

void EngineMachine::forget_connection() {
  connected_since_ms_.reset();
  last_error_.reset();
  endpoint_ips_.clear();
  device_.clear();
  bring_up_servers_.clear();
}

} // namespace velk_lib::vpn::in_process
