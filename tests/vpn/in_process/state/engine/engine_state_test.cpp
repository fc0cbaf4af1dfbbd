// The engine's state machine on its own: every event in every state, with the
// state it leads to and the actions it returns, then the kill-switch paths as
// short scripts. Time comes from a fake clock.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vpn/in_process/state/engine_state.hpp"

using namespace std::chrono_literals;
using namespace velk_lib::vpn;
using namespace velk_lib::vpn::in_process;
using velk_lib::net::parse_ip;

namespace {

// Both clocks move together through advance(), while start stays put. Deadlines are rendered as an
// offset from start, so the expected texts don't depend on the arbitrary 1000 s or on how far now
// has moved.
struct FakeClock {
  SteadyTime start = SteadyTime{} + 1000s;
  SteadyTime now = start;
  std::uint64_t wall_ms = 1'700'000'000'000;
  void advance(std::chrono::seconds d) {
    now += d;
    wall_ms += static_cast<std::uint64_t>(std::chrono::milliseconds(d).count());
  }
};

std::string render(const firewall::Allowance& a) {
  std::vector<std::string> servers;
  for (const auto& s : a.servers) servers.push_back(s.to_string());
  return fmt::format("{};{}", fmt::join(servers, ","), fmt::join(a.devices, ","));
}

// Actions as short texts, so a table row reads as one line.
std::string render(const Action& action, const FakeClock& clock) {
  return std::visit(
      [&](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Reply>) {
          // A failed reply carries its error text word for word, so the tables pin the exact
          // message the caller receives.
          return a.result ? "reply(ok)" : fmt::format("reply({})", a.result.error());
        } else if constexpr (std::is_same_v<A, action::ResetCounters>) {
          return "reset";
        } else if constexpr (std::is_same_v<A, action::StartBringUp>) {
          // The offset is taken from clock.start and not from clock.now: a connect made 5 s into
          // the test with a 60 s timeout reads "+65s". The cast drops fractions of a second, so a
          // deadline that is off by less than a second could go unnoticed.
          return fmt::format(
              "start({},+{}s)", a.generation,
              std::chrono::duration_cast<std::chrono::seconds>(a.deadline - clock.start).count());
        } else if constexpr (std::is_same_v<A, action::CancelBringUp>) {
          return "cancel";
        } else if constexpr (std::is_same_v<A, action::KeepTunnel>) {
          return fmt::format("keep({})", a.generation);
        } else if constexpr (std::is_same_v<A, action::DiscardTunnel>) {
          return "discard";
        } else if constexpr (std::is_same_v<A, action::TearDownTunnel>) {
          return fmt::format("teardown({})", a.generation);
        } else if constexpr (std::is_same_v<A, action::UndoLostTunnel>) {
          return "undo_lost";
        } else if constexpr (std::is_same_v<A, action::EngageFirewall>) {
          return fmt::format("engage({})", render(a.allowance));
        } else if constexpr (std::is_same_v<A, action::WidenFirewall>) {
          return fmt::format("widen({})", render(a.allowance));
        } else if constexpr (std::is_same_v<A, action::ReleaseFirewall>) {
          return "release";
        } else if constexpr (std::is_same_v<A, action::HandOverFirewall>) {
          return "hand_over";
        } else if constexpr (std::is_same_v<A, action::ReleaseHandedFirewall>) {
          return "release_handed";
        } else {
          // This last branch takes whatever action type was not matched above, and it reads
          // a.notice. A new action type without such a member therefore stops the build here until
          // it gets a branch of its own.
          switch (a.notice) {
            case action::Notice::connection_lost:
              return "log(lost)";
            case action::Notice::bring_up_superseded:
              return "log(superseded)";
            case action::Notice::lockdown_not_engaged:
              return "log(not_engaged)";
          }
          // Reached when a notice has no case above. No expected text contains "log(?)", so a new
          // notice makes a test that meets it fail instead of passing under another name.
          return "log(?)";
        }
      },
      action);
}

// Keeps the actions in the order the machine returned them. Comparing the result with a row
// therefore checks the order as well as the set, for example that "cancel" comes before "keep(1)".
std::vector<std::string> render(const Transition& t, const FakeClock& clock) {
  std::vector<std::string> out;
  for (const auto& a : t.actions) out.push_back(render(a, clock));
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added state. The "?" after it serves values outside the enum.
const char* name(EngineState s) {
  switch (s) {
    case EngineState::disconnected:
      return "disconnected";
    case EngineState::connecting:
      return "connecting";
    case EngineState::connected:
      return "connected";
    case EngineState::disconnecting:
      return "disconnecting";
    case EngineState::error:
      return "error";
    case EngineState::shutting_down:
      return "shutting_down";
    case EngineState::shut_down:
      return "shut_down";
  }
  return "?";
}

const auto k_server = *parse_ip("192.0.2.1");

// A machine brought into `state` the way the engine gets there, kill switch off.
EngineMachine reach(EngineState state, const FakeClock& clock) {
  EngineMachine m;
  auto connect = [&] {
    m.handle(event::ConnectRequested{clock.now, 60s});
    // The generation must be read after ConnectRequested has been handled, because that request
    // raises it from 0 to 1. Addresses stamped with the earlier number would be stale and ignored.
    m.handle(event::ServersResolved{m.generation(), {k_server}});
  };
  auto come_up = [&] {
    connect();
    m.handle(event::BringUpFinished{m.generation(), event::Up{"wg0"}, clock.wall_ms});
  };
  switch (state) {
    case EngineState::disconnected:
      break;
    case EngineState::connecting:
      connect();
      break;
    case EngineState::connected:
      come_up();
      break;
    case EngineState::error:
      // A failed bring-up is one of two ways into error; the loss of a running tunnel is the
      // other. The error rows of the table start from this one, so losses are covered by the
      // separate tests further down.
      connect();
      m.handle(event::BringUpFinished{m.generation(), event::Failed{"connection timed out"}, clock.wall_ms});
      break;
    case EngineState::disconnecting:
      // The teardown starts from a committed tunnel, and the request raises the generation to 2.
      // That is why the disconnecting rows expect 3 from the next connect or disconnect.
      come_up();
      m.handle(event::DisconnectRequested{});
      break;
    case EngineState::shutting_down:
      come_up();
      m.handle(event::ShutdownRequested{});
      break;
    case EngineState::shut_down:
      come_up();
      m.handle(event::ShutdownRequested{});
      // ShutdownFinished has an effect in shutting_down alone, as the table shows, so
      // ShutdownRequested has to come first.
      m.handle(event::ShutdownFinished{});
      break;
  }
  // This check does not stop the test. If the script above no longer reaches the state, the
  // machine is returned all the same and the failures that follow are a consequence of this one.
  EXPECT_EQ(m.state(), state);
  return m;
}

// Names an event without its contents, so that the table can be written before any machine exists;
// make() fills in generation, times and addresses. A new entry needs a case in make(), a row for
// each state and a larger factor in the coverage check. Its position is the number shown in
// failure traces: exited, for instance, is 5.
enum class Ev {
  connect,
  servers,
  up,
  failed,
  not_run,
  exited,
  disconnect,
  teardown_done,
  kill_switch_on,
  kill_switch_off,
  firewall_done,
  shutdown,
  shutdown_done,
};

// The event, stamped with the machine's current generation (stale by state
// wherever no bring-up, teardown or tunnel of that generation runs).
Event make(Ev ev, const EngineMachine& m, const FakeClock& clock) {
  // Since the number always matches, a row that expects "superseded" shows that the state alone
  // can make a result stale. A machine that never connected has generation 0 and gets an Up
  // stamped 0, yet it must discard that tunnel.
  const auto g = m.generation();
  switch (ev) {
    case Ev::connect:
      return event::ConnectRequested{clock.now, 60s};
    case Ev::servers:
      return event::ServersResolved{g, {*parse_ip("198.51.100.4")}};
    case Ev::up:
      return event::BringUpFinished{g, event::Up{"wg1"}, clock.wall_ms};
    case Ev::failed:
      return event::BringUpFinished{g, event::Failed{"authentication failed (check credentials)"}, 0};
    case Ev::not_run:
      return event::BringUpFinished{g, event::NotRun{}, 0};
    case Ev::exited:
      return event::TunnelExited{g};
    case Ev::disconnect:
      return event::DisconnectRequested{};
    case Ev::teardown_done:
      // The false goes with a teardown that was not given a firewall to hold, as is the case in
      // these rows. The scripts below pass true after a "hand_over".
      return event::TeardownFinished{g, false};
    case Ev::kill_switch_on:
      return event::KillSwitchSet{true};
    case Ev::kill_switch_off:
      return event::KillSwitchSet{false};
    case Ev::firewall_done:
      // No firewall change is pending in any state that reach() builds, so this outcome belongs to
      // nothing and each row expects it to be ignored.
      return event::FirewallDone{true};
    case Ev::shutdown:
      return event::ShutdownRequested{};
    case Ev::shutdown_done:
      return event::ShutdownFinished{};
  }
  // Not reached for the enumerators above; it gives the function a return value on the path after
  // the switch.
  return event::DisconnectRequested{};
}

// One expectation: a machine brought into `from` gets `event`, must end in `to`, and must return
// exactly `actions`, in that order. An empty list means that nothing may be returned, not that the
// actions are unchecked.
struct Row {
  EngineState from;
  Ev event;
  EngineState to;
  std::vector<std::string> actions;
};

using S = EngineState;
// These two strings must stay above k_table. Globals in one source file are initialised in the
// order of their definitions, and the rows copy the strings while the table is being built.
const std::string k_sup = "reply(connection superseded by a newer request)";
const std::string k_ok = "reply(ok)";

// Rows are independent, as each gets a fresh machine. The numbers follow from reach() and the 5 s
// advance: a connect from disconnected raises generation 0 to 1 and gives "start(1,+65s)". A
// disconnect while connecting raises 1 to 2, which makes the running bring-up stale, hence
// "teardown(2)". Shutdown from disconnected is different: it keeps the 0 and still asks for a
// teardown.
const std::vector<Row> k_table = {
    // disconnected (generation 0)
    {S::disconnected, Ev::connect, S::connecting, {"reset", "start(1,+65s)"}},
    {S::disconnected, Ev::servers, S::disconnected, {}},
    {S::disconnected, Ev::up, S::disconnected, {"log(superseded)", "discard", k_sup}},
    {S::disconnected, Ev::failed, S::disconnected, {"log(superseded)", k_sup}},
    {S::disconnected, Ev::not_run, S::disconnected, {k_sup}},
    {S::disconnected, Ev::exited, S::disconnected, {}},
    {S::disconnected, Ev::disconnect, S::disconnected, {k_ok}},
    {S::disconnected, Ev::teardown_done, S::disconnected, {k_ok}},
    {S::disconnected, Ev::kill_switch_on, S::disconnected, {k_ok}},
    {S::disconnected, Ev::kill_switch_off, S::disconnected, {k_ok}},
    {S::disconnected, Ev::firewall_done, S::disconnected, {}},
    {S::disconnected, Ev::shutdown, S::shutting_down, {"cancel", "teardown(0)"}},
    {S::disconnected, Ev::shutdown_done, S::disconnected, {}},
    // connecting (generation 1)
    {S::connecting, Ev::connect, S::connecting, {"reply(Already connected)"}},
    {S::connecting, Ev::servers, S::connecting, {}},
    {S::connecting, Ev::up, S::connected, {"cancel", "keep(1)", k_ok}},
    {S::connecting, Ev::failed, S::error, {"cancel", "reply(authentication failed (check credentials))"}},
    {S::connecting, Ev::not_run, S::connecting, {k_sup}},
    {S::connecting, Ev::exited, S::connecting, {}},
    {S::connecting, Ev::disconnect, S::disconnecting, {"cancel", "teardown(2)"}},
    {S::connecting, Ev::teardown_done, S::connecting, {k_ok}},
    {S::connecting, Ev::kill_switch_on, S::connecting, {k_ok}},
    {S::connecting, Ev::kill_switch_off, S::connecting, {k_ok}},
    {S::connecting, Ev::firewall_done, S::connecting, {}},
    {S::connecting, Ev::shutdown, S::shutting_down, {"cancel", "teardown(2)"}},
    {S::connecting, Ev::shutdown_done, S::connecting, {}},
    // connected (generation 1, server 192.0.2.1 through wg0)
    {S::connected, Ev::connect, S::connected, {"reply(Already connected)"}},
    {S::connected, Ev::servers, S::connected, {}},
    {S::connected, Ev::up, S::connected, {"log(superseded)", "discard", k_sup}},
    {S::connected, Ev::failed, S::connected, {"log(superseded)", k_sup}},
    {S::connected, Ev::not_run, S::connected, {k_sup}},
    {S::connected, Ev::exited, S::error, {"log(lost)", "undo_lost"}},
    {S::connected, Ev::disconnect, S::disconnecting, {"cancel", "teardown(2)"}},
    {S::connected, Ev::teardown_done, S::connected, {k_ok}},
    {S::connected, Ev::kill_switch_on, S::connected, {"engage(192.0.2.1;wg0)"}},
    {S::connected, Ev::kill_switch_off, S::connected, {k_ok}},
    {S::connected, Ev::firewall_done, S::connected, {}},
    {S::connected, Ev::shutdown, S::shutting_down, {"cancel", "teardown(2)"}},
    {S::connected, Ev::shutdown_done, S::connected, {}},
    // error (generation 1, a failed bring-up)
    {S::error, Ev::connect, S::connecting, {"reset", "start(2,+65s)"}},
    {S::error, Ev::servers, S::error, {}},
    {S::error, Ev::up, S::error, {"log(superseded)", "discard", k_sup}},
    {S::error, Ev::failed, S::error, {"log(superseded)", k_sup}},
    {S::error, Ev::not_run, S::error, {k_sup}},
    {S::error, Ev::exited, S::error, {}},
    {S::error, Ev::disconnect, S::disconnecting, {"cancel", "teardown(2)"}},
    {S::error, Ev::teardown_done, S::error, {k_ok}},
    {S::error, Ev::kill_switch_on, S::error, {k_ok}},
    {S::error, Ev::kill_switch_off, S::error, {k_ok}},
    {S::error, Ev::firewall_done, S::error, {}},
    {S::error, Ev::shutdown, S::shutting_down, {"cancel", "teardown(2)"}},
    {S::error, Ev::shutdown_done, S::error, {}},
    // disconnecting (generation 2)
    {S::disconnecting, Ev::connect, S::connecting, {"reset", "start(3,+65s)"}},
    {S::disconnecting, Ev::servers, S::disconnecting, {}},
    {S::disconnecting, Ev::up, S::disconnecting, {"log(superseded)", "discard", k_sup}},
    {S::disconnecting, Ev::failed, S::disconnecting, {"log(superseded)", k_sup}},
    {S::disconnecting, Ev::not_run, S::disconnecting, {k_sup}},
    {S::disconnecting, Ev::exited, S::disconnecting, {}},
    {S::disconnecting, Ev::disconnect, S::disconnecting, {"cancel", "teardown(3)"}},
    {S::disconnecting, Ev::teardown_done, S::disconnected, {k_ok}},
    {S::disconnecting, Ev::kill_switch_on, S::disconnecting, {k_ok}},
    {S::disconnecting, Ev::kill_switch_off, S::disconnecting, {k_ok}},
    {S::disconnecting, Ev::firewall_done, S::disconnecting, {}},
    {S::disconnecting, Ev::shutdown, S::shutting_down, {"cancel", "teardown(3)"}},
    {S::disconnecting, Ev::shutdown_done, S::disconnecting, {}},
    // shutting_down (generation 2)
    {S::shutting_down, Ev::connect, S::shutting_down, {k_sup}},
    {S::shutting_down, Ev::servers, S::shutting_down, {}},
    {S::shutting_down, Ev::up, S::shutting_down, {"log(superseded)", "discard", k_sup}},
    {S::shutting_down, Ev::failed, S::shutting_down, {"log(superseded)", k_sup}},
    {S::shutting_down, Ev::not_run, S::shutting_down, {k_sup}},
    {S::shutting_down, Ev::exited, S::shutting_down, {}},
    {S::shutting_down, Ev::disconnect, S::shutting_down, {k_ok}},
    {S::shutting_down, Ev::teardown_done, S::shutting_down, {k_ok}},
    {S::shutting_down, Ev::kill_switch_on, S::shutting_down, {k_ok}},
    {S::shutting_down, Ev::kill_switch_off, S::shutting_down, {k_ok}},
    {S::shutting_down, Ev::firewall_done, S::shutting_down, {}},
    {S::shutting_down, Ev::shutdown, S::shutting_down, {}},
    {S::shutting_down, Ev::shutdown_done, S::shut_down, {}},
    // shut_down (generation 2)
    {S::shut_down, Ev::connect, S::shut_down, {k_sup}},
    {S::shut_down, Ev::servers, S::shut_down, {}},
    {S::shut_down, Ev::up, S::shut_down, {"log(superseded)", "discard", k_sup}},
    {S::shut_down, Ev::failed, S::shut_down, {"log(superseded)", k_sup}},
    {S::shut_down, Ev::not_run, S::shut_down, {k_sup}},
    {S::shut_down, Ev::exited, S::shut_down, {}},
    {S::shut_down, Ev::disconnect, S::shut_down, {k_ok}},
    {S::shut_down, Ev::teardown_done, S::shut_down, {k_ok}},
    {S::shut_down, Ev::kill_switch_on, S::shut_down, {k_ok}},
    {S::shut_down, Ev::kill_switch_off, S::shut_down, {k_ok}},
    {S::shut_down, Ev::firewall_done, S::shut_down, {}},
    {S::shut_down, Ev::shutdown, S::shut_down, {}},
    {S::shut_down, Ev::shutdown_done, S::shut_down, {}},
};

} // namespace

TEST(EngineMachine, EveryEventInEveryState) {
  // The table covers each (state, event) pair exactly once.
  std::set<std::pair<S, Ev>> seen;
  for (const auto& row : k_table) EXPECT_TRUE(seen.insert({row.from, row.event}).second) << name(row.from);
  // Seven states times thirteen events make 91 pairs. The duplicate check alone would miss an
  // absent row, and a plain row count would miss one pair written twice in place of another;
  // together they leave no gap.
  EXPECT_EQ(seen.size(), 7u * 13u);

  for (const auto& row : k_table) {
    FakeClock clock;
    auto m = reach(row.from, clock);
    // The time moves after reach() and before the event, so a new connect must compute its
    // deadline from its own request time. A deadline taken from the earlier connect would read
    // "+60s" and not "+65s".
    clock.advance(5s);
    // make() runs before handle() is entered, so the event carries the generation from before this
    // transition.
    const auto t = m.handle(make(row.event, m, clock));
    SCOPED_TRACE(fmt::format("{} + event {}", name(row.from), static_cast<int>(row.event)));
    // Names are compared instead of enum values so that a failure prints readable states. The
    // std::string makes it a comparison of text and not of two pointers.
    EXPECT_EQ(name(t.state), std::string(name(row.to)));
    EXPECT_EQ(t.state, m.state());
    EXPECT_EQ(render(t, clock), row.actions);
  }
}

// Seven engine states are reported as five public ones: shutting_down looks like Disconnecting and
// shut_down like Disconnected. The rest follows one connection through loss, disconnect and a new
// connect, checking which status fields survive each step.
TEST(EngineMachine, StatusFollowsTheState) {
  FakeClock clock;
  const std::vector<std::pair<S, VpnState>> reported_as = {
      {S::disconnected, VpnState::Disconnected},   {S::connecting, VpnState::Connecting},
      {S::connected, VpnState::Connected},         {S::error, VpnState::Error},
      {S::disconnecting, VpnState::Disconnecting}, {S::shutting_down, VpnState::Disconnecting},
      {S::shut_down, VpnState::Disconnected},
  };
  for (const auto& [state, vpn_state] : reported_as) {
    // The byte counts are supplied by the caller of status(); they have no influence on the state
    // that is reported.
    EXPECT_EQ(reach(state, clock).status(7, 3).state, vpn_state) << name(state);
  }

  auto m = reach(S::connected, clock);
  auto s = m.status(1000, 500);
  EXPECT_EQ(s.connected_since_ms, clock.wall_ms);
  EXPECT_EQ(s.bytes_rx, 1000u);
  EXPECT_FALSE(s.error);
  // The loss leaves the generation at 1. The repeated report below therefore carries a current
  // number and is dropped because the machine is already in error.
  m.handle(event::TunnelExited{m.generation()});
  s = m.status(1000, 500);
  EXPECT_EQ(s.error, "connection lost");
  EXPECT_FALSE(s.connected_since_ms);
  // A second report of the same death changes nothing.
  EXPECT_TRUE(m.handle(event::TunnelExited{m.generation()}).actions.empty());

  // The disconnect clears the error, the time and the server addresses.
  m.handle(event::DisconnectRequested{});
  // The disconnect has raised the generation to 2, so it is read again here. With the old number
  // the finish would be stale and the machine would not reach disconnected.
  m.handle(event::TeardownFinished{m.generation(), false});
  s = m.status(0, 0);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(m.endpoint_ips().empty());

  // The deadline runs from the moment of the request.
  clock.advance(30s);
  // The clock stood at start until the 30 s advance, so a 10 s timeout ends at +40s. The
  // generation is 3: one for the first connect, one for the disconnect and one for this request.
  auto t = m.handle(event::ConnectRequested{clock.now, 10s});
  EXPECT_EQ(render(t, clock), (std::vector<std::string>{"reset", "start(3,+40s)"}));
}

// Generations are written out as fixed numbers here, unlike in the table, so that results of the
// first request can arrive while the third is current. Results stamped 1 or 2 must change neither
// the state nor the addresses of connection 3.
TEST(EngineMachine, StaleAndGivenUpBringUps) {
  FakeClock clock;
  EngineMachine m;
  m.handle(event::ConnectRequested{clock.now, 60s}); // 1
  m.handle(event::DisconnectRequested{});            // 2
  m.handle(event::ConnectRequested{clock.now, 60s}); // 3, accepted during the teardown
  m.handle(event::TeardownFinished{2, false});       // the stale teardown leaves it alone
  EXPECT_EQ(m.state(), S::connecting);
  EXPECT_TRUE(m.handle(event::ServersResolved{1, {k_server}}).actions.empty());
  // The first bring-up comes up too late: only its own tunnel goes.
  EXPECT_EQ(render(m.handle(event::BringUpFinished{1, event::Up{"wg0"}, 0}), clock),
            (std::vector<std::string>{"log(superseded)", "discard", k_sup}));
  EXPECT_EQ(m.state(), S::connecting);
  EXPECT_TRUE(m.current(3));
  EXPECT_FALSE(m.current(1));
  m.handle(event::ServersResolved{3, {k_server}});
  EXPECT_EQ(render(m.handle(event::BringUpFinished{3, event::Up{"wg1"}, 5}), clock),
            (std::vector<std::string>{"cancel", "keep(3)", k_ok}));
  // A single entry is expected although k_server was delivered twice, once for generation 1 and
  // once for 3.
  EXPECT_EQ(m.endpoint_ips(), (std::vector<velk_lib::net::IpAddress>{k_server}));
  // A tunnel of an older generation that ends is not this connection's loss.
  EXPECT_TRUE(m.handle(event::TunnelExited{1}).actions.empty());
  EXPECT_EQ(m.state(), S::connected);
}

// The kill switch: each step is (event, actions, lockdown afterwards).
struct Step {
  Event event;
  std::vector<std::string> actions;
  // Expected after the step's event has been handled, but before its actions have been carried
  // out. A step that returns "engage" or "widen" therefore still shows the old value, and the new
  // one appears with FirewallDone{true}. Release and hand-over show at once.
  std::string lockdown; // "" when none is engaged
};

// Feeds the steps to one machine, so each step depends on those before it and a first mismatch can
// cause later ones. The caller keeps the machine and can check it further. Step numbers in traces
// start at 1.
void play(EngineMachine& m, const std::vector<Step>& steps, const FakeClock& clock) {
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("step {}", ++n));
    EXPECT_EQ(render(m.handle(step.event), clock), step.actions);
    EXPECT_EQ(m.lockdown() ? render(*m.lockdown()) : std::string(), step.lockdown);
  }
}

// Covers the two ways to engage. At the commit the connect is answered together with the "engage"
// action, so a later refusal can only be logged. On a user's request the answer is held back until
// FirewallDone. The same FirewallDone{false} thus gives "log(not_engaged)" in one case and an
// error reply in the other.
TEST(EngineMachine, KillSwitchEngagesAtCommitAndOnRequest) {
  FakeClock clock;
  {
    SCOPED_TRACE("set while disconnected, engaged at the commit");
    EngineMachine m;
    play(m,
         {
             {event::KillSwitchSet{true}, {k_ok}, ""},
             {event::ConnectRequested{clock.now, 60s}, {"reset", "start(1,+60s)"}, ""},
             {event::ServersResolved{1, {k_server}}, {}, ""},
             {event::BringUpFinished{1, event::Up{"wg0"}, 0},
              {"cancel", "keep(1)", "engage(192.0.2.1;wg0)", k_ok},
              ""},
             {event::FirewallDone{true}, {}, "192.0.2.1;wg0"},
         },
         clock);
    EXPECT_TRUE(m.status(0, 0).kill_switch);
  }
  {
    SCOPED_TRACE("engage refused at the commit: only a warning");
    // reach() leaves generation 1 with k_server already resolved, so the script can go straight to
    // the commit. After a refusal the flag is on with no lockdown, which is why asking again
    // returns a new "engage"; once one is in place, the same request is simply answered with ok.
    auto m = reach(S::connecting, clock);
    play(m,
         {
             {event::KillSwitchSet{true}, {k_ok}, ""},
             {event::BringUpFinished{1, event::Up{"wg0"}, 0},
              {"cancel", "keep(1)", "engage(192.0.2.1;wg0)", k_ok},
              ""},
             {event::FirewallDone{false}, {"log(not_engaged)"}, ""},
             // The user asks again: now the reply waits for the outcome.
             {event::KillSwitchSet{true}, {"engage(192.0.2.1;wg0)"}, ""},
             {event::FirewallDone{false},
              {"reply(kill switch: could not engage firewall (need privileges))"},
              ""},
             {event::KillSwitchSet{true}, {"engage(192.0.2.1;wg0)"}, ""},
             {event::FirewallDone{true}, {k_ok}, "192.0.2.1;wg0"},
             {event::KillSwitchSet{true}, {k_ok}, "192.0.2.1;wg0"}, // engaged already
         },
         clock);
  }
  {
    SCOPED_TRACE("no known server address");
    EngineMachine m;
    m.handle(event::ConnectRequested{clock.now, 60s});
    // An empty address list does not prevent the commit, but it leaves the kill switch without a
    // server to let through. The request is then refused at once, with no firewall action and no
    // outcome to wait for.
    m.handle(event::ServersResolved{1, {}});
    m.handle(event::BringUpFinished{1, event::Up{"wg0"}, 0});
    play(m,
         {{event::KillSwitchSet{true},
           {"reply(kill switch: no known server endpoint — reconnect to enable)"},
           ""}},
         clock);
    EXPECT_TRUE(m.kill_switch()); // the flag stays set
  }
}

TEST(EngineMachine, LockdownOutlivesALossAndIsWidenedForTheNextConnection) {
  FakeClock clock;
  EngineMachine m;
  const Event reconnect = event::ConnectRequested{clock.now, 60s};
  play(m,
       {
           {event::KillSwitchSet{true}, {k_ok}, ""},
           {event::ConnectRequested{clock.now, 60s}, {"reset", "start(1,+60s)"}, ""},
           {event::ServersResolved{1, {k_server}}, {}, ""},
           {event::BringUpFinished{1, event::Up{"wg0"}, 0},
            {"cancel", "keep(1)", "engage(192.0.2.1;wg0)", k_ok},
            ""},
           {event::FirewallDone{true}, {}, "192.0.2.1;wg0"},
           // Lost: the lockdown stays and goes on blocking.
           {event::TunnelExited{1}, {"log(lost)", "undo_lost"}, "192.0.2.1;wg0"},
           {reconnect, {"reset", "start(2,+60s)"}, "192.0.2.1;wg0"},
           // The new server is let through before the bring-up...
           {event::ServersResolved{2, {*parse_ip("198.51.100.4")}},
            {"widen(192.0.2.1,198.51.100.4;wg0)"},
            "192.0.2.1;wg0"},
           {event::FirewallDone{true}, {}, "192.0.2.1,198.51.100.4;wg0"},
           // ...and its device at the commit, in the same lockdown.
           {event::BringUpFinished{2, event::Up{"wg1"}, 0},
            {"cancel", "keep(2)", "widen(192.0.2.1,198.51.100.4;wg0,wg1)", k_ok},
            "192.0.2.1,198.51.100.4;wg0"},
           // A refused widening keeps the previous rules.
           {event::FirewallDone{false}, {}, "192.0.2.1,198.51.100.4;wg0"},
           {event::KillSwitchSet{false}, {"release", k_ok}, ""},
       },
       clock);
}

TEST(EngineMachine, LockdownIsLiftedAfterTheTeardownUnlessANewerOneOwnsIt) {
  FakeClock clock;
  auto engaged = [&] {
    auto m = reach(S::connected, clock);
    m.handle(event::KillSwitchSet{true});
    m.handle(event::FirewallDone{true});
    EXPECT_TRUE(m.lockdown());
    return m;
  };
  {
    SCOPED_TRACE("disconnect");
    auto m = engaged();
    // The machine gives up its lockdown as soon as the disconnect is accepted, but the firewall
    // itself is lifted by "release_handed" after the teardown reports back. Traffic is thus not
    // let out while the tunnel is still being taken down.
    play(m,
         {
             {event::DisconnectRequested{}, {"cancel", "teardown(2)", "hand_over"}, ""},
             {event::TeardownFinished{2, true}, {"release_handed", k_ok}, ""},
         },
         clock);
    EXPECT_EQ(m.state(), S::disconnected);
  }
  {
    SCOPED_TRACE("a newer connect engaged its own during the teardown");
    auto m = engaged();
    // TeardownFinished{2, true} is the same event that gave "release_handed" in the script above.
    // Here generation 3 has engaged a lockdown of its own in the meantime, so the late finish is
    // answered with ok and must leave both that lockdown and the connected state alone.
    play(m,
         {
             {event::DisconnectRequested{}, {"cancel", "teardown(2)", "hand_over"}, ""},
             {event::ConnectRequested{clock.now, 60s}, {"reset", "start(3,+60s)"}, ""},
             {event::ServersResolved{3, {k_server}}, {}, ""},
             {event::BringUpFinished{3, event::Up{"wg1"}, 0},
              {"cancel", "keep(3)", "engage(192.0.2.1;wg1)", k_ok},
              ""},
             {event::FirewallDone{true}, {}, "192.0.2.1;wg1"},
             {event::TeardownFinished{2, true}, {k_ok}, "192.0.2.1;wg1"},
         },
         clock);
    EXPECT_EQ(m.state(), S::connected);
  }
  {
    SCOPED_TRACE("shutdown: released last");
    auto m = engaged();
    // Unlike a disconnect, a shutdown does not hand the lockdown over: the machine holds it
    // through the teardown and returns "release" on ShutdownFinished.
    play(m,
         {
             {event::ShutdownRequested{}, {"cancel", "teardown(2)"}, "192.0.2.1;wg0"},
             {event::ShutdownFinished{}, {"release"}, ""},
         },
         clock);
  }
  {
    SCOPED_TRACE("kill switch off after a loss");
    auto m = engaged();
    // The loss moves the machine to error and leaves the lockdown engaged, so there is still
    // something to release although no tunnel is left.
    m.handle(event::TunnelExited{1});
    play(m, {{event::KillSwitchSet{false}, {"release", k_ok}, ""}}, clock);
    // Switching the kill switch off touches the firewall alone; the failed connection stays
    // reported until a disconnect or a new connect.
    EXPECT_EQ(m.state(), S::error);
  }
}
