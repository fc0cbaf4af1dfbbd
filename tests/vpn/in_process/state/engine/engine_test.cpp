// The engine's state machine with fake tunnels and a fake firewall: commit
// and teardown, supersession by a newer request, abandoned callers, lost
// connections, the kill-switch rules and the order of host changes. Runs
// under ThreadSanitizer too (engine_tsan_tests).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/runtime.hpp"
#include "engine_fakes.hpp"
#include "vpn/in_process/state/backend.hpp"

using namespace std::chrono_literals;
using namespace velk_lib::vpn;
using namespace velk_lib::vpn::in_process;
using velk_lib::net::IpAddress;
using velk_lib::net::parse_ip;
using velk_test::eventually;
using velk_test::FakeBringUp;
using velk_test::FakeFirewall;
using velk_test::Script;
using velk_test::Trace;

namespace {

VpnConfig wireguard_to(const char* address) {
  WgConfig wg;
  wg.private_key = "unused";
  wg.addresses = {"10.7.0.2/32"};
  wg.peer.endpoint = {*parse_ip(address), 51820};
  return wg;
}

// A Shadowsocks configuration whose server has no known address.
VpnConfig unresolvable() {
  SsConfig ss;
  ss.server = "no-address.invalid";
  ss.server_port = 8388;
  return ss;
}

VpnConfig openvpn() { return OpenVpnConfig{"remote 192.0.2.50 1194\n", "user", "pw"}; }

class Engine : public ::testing::Test {
protected:
  Engine() {
    InProcessBackend::Parts parts;
    parts.bring_ups = BringUpTable{}; // only the fakes: no real tunnel ever starts here
    parts.bring_ups.add(TunnelKind::wireguard, fake);
    parts.bring_ups.add(TunnelKind::shadowsocks, fake);
    // Left without a bring-up, whatever this build registers for it.
    parts.bring_ups.add(TunnelKind::openvpn, nullptr);
    parts.firewall = fw;
    parts.endpoint_ips = [](const VpnConfig& config) -> std::vector<IpAddress> {
      if (std::holds_alternative<WgConfig>(config)) return endpoint_ips_from_config(config);
      return {};
    };
    parts.resolve_host = [](const std::string& host) -> std::vector<IpAddress> {
      if (host == "bypass.example") return {*parse_ip("203.0.113.9")};
      return {};
    };
    parts.blocking = pool.get_executor();
    engine = std::make_shared<InProcessBackend>(std::move(parts));
  }
  ~Engine() override {
    // Leave nothing running behind the fixture.
    rt.run(engine->disconnect());
  }

  VpnBackend::Result connect(VpnConfig config) { return rt.run(engine->connect(std::move(config))); }
  std::future<VpnBackend::Result> start_connect(VpnConfig config) {
    return rt.start(engine->connect(std::move(config)));
  }
  VpnBackend::Result disconnect() { return rt.run(engine->disconnect()); }
  VpnStatus status() { return rt.run(engine->status()); }
  VpnBackend::Result set_kill_switch(bool on) { return rt.run(engine->set_kill_switch(on)); }
  std::shared_ptr<OneShotEvent> gate() { return std::make_shared<OneShotEvent>(rt.executor()); }

  boost::asio::thread_pool pool{2}; // outlives the runtime's threads, which still touch it at the end
  velk_test::Runtime rt{4};
  Trace trace;
  std::shared_ptr<FakeBringUp> fake = std::make_shared<FakeBringUp>(trace);
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  std::shared_ptr<InProcessBackend> engine;
};

} // namespace

TEST_F(Engine, StartsIdle) {
  auto s = status();
  EXPECT_EQ(s.state, VpnState::Disconnected);
  EXPECT_EQ(s.bytes_rx, 0u);
  EXPECT_EQ(s.bytes_tx, 0u);
  EXPECT_FALSE(s.connected_since_ms);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.kill_switch);
  EXPECT_EQ(rt.run(engine->connect_timeout()), 60s);
  auto policy = rt.run(engine->get_split_policy());
  EXPECT_EQ(policy.default_action, SplitAction::Tunnel);
  EXPECT_TRUE(policy.nets.empty() && policy.apps.empty());
}

TEST_F(Engine, ConnectCommitsAndDisconnectUndoesOnceLastFirst) {
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  auto s = status();
  EXPECT_EQ(s.state, VpnState::Connected);
  EXPECT_TRUE(s.connected_since_ms && *s.connected_since_ms > 1'600'000'000'000ull);
  EXPECT_TRUE(eventually([&] { return status().bytes_rx == 1000; }));

  EXPECT_EQ(connect(wireguard_to("192.0.2.2")).error(), "Already connected");
  EXPECT_EQ(status().bytes_rx, 1000u); // not even the counters change
  EXPECT_EQ(fake->started(), 1);

  ASSERT_TRUE(disconnect());
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"up1 begin", "up1 end", "undo1 dns", "undo1 routes"}));
  s = status();
  EXPECT_EQ(s.state, VpnState::Disconnected);
  EXPECT_FALSE(s.connected_since_ms);
  EXPECT_EQ(s.bytes_rx, 1000u); // the last connection's counts stay

  // Disconnecting again changes nothing, and the next connect still commits.
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(trace.entries().size(), 4u);
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  EXPECT_EQ(status().state, VpnState::Connected);
}

TEST_F(Engine, FailuresBecomeTheErrorStateAndTheNextConnectClearsIt) {
  fake->push(Script{.fail = "connection timed out"});
  EXPECT_EQ(connect(wireguard_to("192.0.2.1")).error(), "connection timed out");
  auto s = status();
  EXPECT_EQ(s.state, VpnState::Error);
  EXPECT_EQ(s.error, "connection timed out");

  auto g = gate();
  fake->push(Script{.gate = g});
  auto pending = start_connect(wireguard_to("192.0.2.1"));
  ASSERT_TRUE(eventually([&] { return fake->started() == 2; }));
  s = status();
  EXPECT_EQ(s.state, VpnState::Connecting);
  EXPECT_FALSE(s.error); // cleared at the start
  g->set();
  EXPECT_TRUE(pending.get());

  // A kind without a bring-up fails with a clear text.
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(connect(openvpn()).error(), "OpenVPN tunnels are not available in this build");
  EXPECT_EQ(status().state, VpnState::Error);
}

TEST_F(Engine, DisconnectDuringBringUpSupersedesIt) {
  auto g = gate();
  fake->push(Script{.gate = g});
  auto pending = start_connect(wireguard_to("192.0.2.1"));
  ASSERT_TRUE(eventually([&] { return fake->started() == 1; }));

  // The disconnect answers at once, while the bring-up is still waiting.
  auto disconnecting = rt.start(engine->disconnect());
  ASSERT_EQ(disconnecting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(disconnecting.get());
  EXPECT_EQ(status().state, VpnState::Disconnected);

  g->set();
  EXPECT_EQ(pending.get().error(), "connection superseded by a newer request");
  // The tunnel that came up too late was torn down, and the state is the disconnect's.
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"up1 begin", "up1 end", "undo1 dns", "undo1 routes"}));
  EXPECT_EQ(status().state, VpnState::Disconnected);
}

TEST_F(Engine, AbandonedCallerNeverLeavesTheEngineConnecting) {
  // The caller gives up (its wait is cancelled) while the bring-up runs.
  auto g = gate();
  fake->push(Script{.gate = g});
  bool caller_gave_up = false;
  {
    auto strand = boost::asio::make_strand(rt.executor());
    boost::asio::cancellation_signal give_up;
    // The cancellation reaches the caller as operation_aborted; it is caught
    // where it is thrown so no exception crosses threads.
    auto caller = [](std::shared_ptr<InProcessBackend> e) -> asio::awaitable<bool> {
      try {
        (void)co_await e->connect(wireguard_to("192.0.2.1"));
      } catch (const boost::system::system_error& error) {
        co_return error.code() == boost::asio::error::operation_aborted;
      }
      co_return false;
    };
    auto call = boost::asio::co_spawn(
        strand, caller(engine), boost::asio::bind_cancellation_slot(give_up.slot(), boost::asio::use_future));
    ASSERT_TRUE(eventually([&] { return fake->started() == 1; }));
    boost::asio::post(strand, [&] { give_up.emit(boost::asio::cancellation_type::terminal); });
    caller_gave_up = call.get();
    // The signal may go only after the strand is done with it.
    boost::asio::post(strand, boost::asio::use_future).get();
  }
  EXPECT_TRUE(caller_gave_up);
  EXPECT_EQ(status().state, VpnState::Connecting);
  g->set();
  EXPECT_TRUE(eventually([&] { return status().state == VpnState::Connected; }));

  // Abandoned and then superseded: its tunnel is still taken down.
  ASSERT_TRUE(disconnect());
  auto g2 = gate();
  fake->push(Script{.gate = g2});
  {
    auto abandoned = start_connect(wireguard_to("192.0.2.1"));
    ASSERT_TRUE(eventually([&] { return fake->started() == 2; }));
  } // the future is dropped; nobody waits for the reply
  ASSERT_TRUE(disconnect());
  g2->set();
  EXPECT_TRUE(eventually([&] { return trace.count("undo2 routes") == 1; }));
  EXPECT_EQ(status().state, VpnState::Disconnected);
}

TEST_F(Engine, StaleDisconnectCannotClobberANewerConnect) {
  // The first tunnel's teardown hangs in an undo step until released.
  std::promise<void> release_undo;
  fake->push(Script{.undo_gate = release_undo.get_future().share()});
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  auto slow_disconnect = rt.start(engine->disconnect());
  ASSERT_TRUE(eventually([&] { return status().state == VpnState::Disconnecting; }));

  // A connect is accepted during the teardown; its bring-up waits for it.
  auto g = gate();
  fake->push(Script{.gate = g});
  auto newer = start_connect(wireguard_to("192.0.2.7"));
  ASSERT_TRUE(eventually([&] { return status().state == VpnState::Connecting; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake->started(), 1); // host changes are serialised

  release_undo.set_value();
  EXPECT_TRUE(slow_disconnect.get());
  // The disconnect's last step left the newer connect alone.
  EXPECT_EQ(status().state, VpnState::Connecting);
  ASSERT_TRUE(eventually([&] { return fake->started() == 2; }));
  g->set();
  EXPECT_TRUE(newer.get());
  EXPECT_EQ(status().state, VpnState::Connected);
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"up1 begin", "up1 end", "undo1 dns", "undo1 routes",
                                                       "up2 begin", "up2 end"}));
}

TEST_F(Engine, SupersededAndNewerBringUpsNeverInterleaveHostChanges) {
  auto g1 = gate();
  fake->push(Script{.gate = g1});
  auto first = start_connect(wireguard_to("192.0.2.1"));
  ASSERT_TRUE(eventually([&] { return fake->started() == 1; }));
  ASSERT_TRUE(disconnect());
  fake->push(Script{});
  auto second = start_connect(wireguard_to("192.0.2.2"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake->started(), 1); // waits for the superseded one to finish and undo
  g1->set();
  EXPECT_EQ(first.get().error(), "connection superseded by a newer request");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"up1 begin", "up1 end", "undo1 dns", "undo1 routes",
                                                       "up2 begin", "up2 end"}));
  EXPECT_EQ(status().state, VpnState::Connected);
}

TEST_F(Engine, LostConnectionUndoesOnceAndKeepsTheKillSwitchEngaged) {
  ASSERT_TRUE(set_kill_switch(true));
  EXPECT_EQ(fw->engages(), 0); // not connected: nothing engaged yet
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  ASSERT_TRUE(fw->loaded());
  EXPECT_EQ(*fw->loaded(), (firewall::Allowance{{*parse_ip("192.0.2.1")}, {"fake0"}}));

  fake->kill_tunnel(1);
  // Many status calls race to notice the end; the undo steps run once.
  std::vector<std::future<VpnStatus>> racing;
  for (int i = 0; i < 8; ++i) racing.push_back(rt.start(engine->status()));
  ASSERT_TRUE(eventually([&] {
    for (auto& r : racing)
      if (r.wait_for(0s) != std::future_status::ready) return false;
    return true;
  }));
  for (auto& r : racing) r.get();
  ASSERT_TRUE(eventually([&] { return status().state == VpnState::Error; }));
  auto s = status();
  EXPECT_EQ(s.error, "connection lost");
  EXPECT_FALSE(s.connected_since_ms);
  // The lost tunnel's undo steps run after the state has changed, outside
  // the engine's lock: wait for them, then check they ran once.
  EXPECT_TRUE(eventually([&] { return trace.count("undo1 routes") >= 1u; }));
  EXPECT_EQ(trace.count("undo1 dns"), 1u);
  EXPECT_EQ(trace.count("undo1 routes"), 1u);
  EXPECT_EQ(status().error, "connection lost");
  EXPECT_EQ(trace.count("undo1 routes"), 1u);
  EXPECT_TRUE(fw->loaded()); // still blocking after the loss
  EXPECT_EQ(fw->releases(), 0);

  ASSERT_TRUE(disconnect());
  s = status();
  EXPECT_EQ(s.state, VpnState::Disconnected);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(fw->loaded());
  EXPECT_EQ(fw->releases(), 1);
}

TEST_F(Engine, LingeringGuardIsWidenedForTheNextConnection) {
  ASSERT_TRUE(set_kill_switch(true));
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  fake->kill_tunnel(1);
  ASSERT_TRUE(eventually([&] { return status().state == VpnState::Error; }));

  // At the start of the next bring-up the new server is already let through.
  std::optional<firewall::Allowance> during_bring_up;
  fake->on_begin = [&] { during_bring_up = fw->loaded(); };
  fake->push(Script{.device = "fake1"});
  ASSERT_TRUE(connect(wireguard_to("198.51.100.4")));
  ASSERT_TRUE(during_bring_up);
  EXPECT_EQ(during_bring_up->servers,
            (std::vector<IpAddress>{*parse_ip("192.0.2.1"), *parse_ip("198.51.100.4")}));
  // At the commit its device joins, in the same guard (never released in between).
  EXPECT_EQ(fw->loaded()->devices, (std::vector<std::string>{"fake0", "fake1"}));
  EXPECT_EQ(fw->releases(), 0);
  EXPECT_EQ(fw->engages(), 1);
  EXPECT_EQ(fw->replaces(), 2);

  // The kill switch off lifts it in any state.
  ASSERT_TRUE(set_kill_switch(false));
  EXPECT_FALSE(fw->loaded());
  EXPECT_FALSE(status().kill_switch);
}

TEST_F(Engine, KillSwitchErrorsKeepTheFlag) {
  ASSERT_TRUE(connect(unresolvable()));
  EXPECT_EQ(set_kill_switch(true).error(), "kill switch: no known server endpoint — reconnect to enable");
  EXPECT_TRUE(status().kill_switch);
  EXPECT_EQ(fw->engages(), 0);
  ASSERT_TRUE(disconnect());

  ASSERT_TRUE(set_kill_switch(false));
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  fw->fail_engage = true;
  EXPECT_EQ(set_kill_switch(true).error(), "kill switch: could not engage firewall (need privileges)");
  EXPECT_TRUE(status().kill_switch);
  ASSERT_TRUE(disconnect());

  // At commit an engage failure is only a warning: the connect succeeds.
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  EXPECT_EQ(status().state, VpnState::Connected);
  EXPECT_TRUE(status().kill_switch);
  fw->fail_engage = false;
  ASSERT_TRUE(set_kill_switch(true)); // engages now
  EXPECT_TRUE(fw->loaded());
}

TEST_F(Engine, SettingsApplyAtTheNextConnect) {
  ASSERT_TRUE(rt.run(engine->set_connect_timeout(0s)));
  EXPECT_EQ(rt.run(engine->connect_timeout()), 0s);
  ASSERT_TRUE(rt.run(engine->set_connect_timeout(10s)));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  EXPECT_GE(fake->last_deadline(), before + 10s);
  EXPECT_LE(fake->last_deadline(), std::chrono::steady_clock::now() + 10s);

  SplitPolicy policy{
      SplitAction::Tunnel,
      {SplitRule{"bypass.example", SplitAction::Bypass}, SplitRule{"10.0.0.0/8", SplitAction::Bypass}},
      {}};
  ASSERT_TRUE(rt.run(engine->set_split_policy(policy)));
  EXPECT_EQ(rt.run(engine->get_split_policy()).nets.size(), 2u);
  EXPECT_TRUE(fake->last_routes().exclude_v4.empty()); // the running connection is unchanged
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  EXPECT_EQ(fake->last_routes().exclude_v4, (std::vector<std::string>{"10.0.0.0/8", "203.0.113.9/32"}));
  // Counters start again from 0 at every connect.
  EXPECT_TRUE(eventually([&] { return status().bytes_tx == 500; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status().bytes_tx, 500u);
}

TEST_F(Engine, TaskWithoutStopSignalIsAbortedAtTeardown) {
  fake->push(Script{.with_stop = false});
  ASSERT_TRUE(connect(wireguard_to("192.0.2.1")));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(disconnect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // aborted, not waited out
  EXPECT_EQ(trace.count("undo1 routes"), 1u);
}

// Each kind's own server addresses (how OpenVPN reads its remotes is tested
// with the kind).
TEST(EndpointIps, AddressesOfEachKind) {
  EXPECT_EQ(endpoint_ips_from_config(wireguard_to("2001:db8::1")),
            (std::vector<IpAddress>{*parse_ip("2001:db8::1")}));
  SsConfig ss{"192.0.2.9", 8388, "aes-256-gcm", "pw", {}};
  EXPECT_EQ(endpoint_ips_from_config(ss), (std::vector<IpAddress>{*parse_ip("192.0.2.9")}));
  OpenVpnConfig ovpn{"client\nremote 192.0.2.20 443 udp\nremote 2001:db8::20\n", "u", "p"};
  EXPECT_EQ(endpoint_ips_from_config(ovpn),
            (std::vector<IpAddress>{*parse_ip("192.0.2.20"), *parse_ip("2001:db8::20")}));
  OpenConnectConfig occ{"192.0.2.30", "not-a-port", "u", "p"};
  EXPECT_EQ(endpoint_ips_from_config(occ), (std::vector<IpAddress>{*parse_ip("192.0.2.30")}));
}

TEST(BringUpTable, EveryKindHasABringUpInThisBuild) {
  const auto table = default_bring_ups();
  for (auto kind :
       {TunnelKind::wireguard, TunnelKind::shadowsocks, TunnelKind::openvpn, TunnelKind::openconnect}) {
    EXPECT_TRUE(table.find(kind)) << display_name(kind);
  }
  EXPECT_FALSE(BringUpTable{}.find(TunnelKind::openvpn));
  EXPECT_EQ(missing_bring_up_text(TunnelKind::shadowsocks),
            "Shadowsocks tunnels are not available in this build");
}
