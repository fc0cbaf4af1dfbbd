// The Shadowsocks bring-up for real: our service, the engine's routes and
// ss-server in the test bed. The bring-up runs on a runtime inside the client
// namespace, so its device and routes stay there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ss_peer.hpp"
#include "support/netns.hpp"
#include "vpn/in_process/tunnels/shadowsocks/ss.hpp"

using namespace velk_lib::vpn;
using namespace velk_lib::vpn::in_process;
using velk_test::Peer;
using Role = velk_test::TestBed::Role;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Leaves dns at its default, so these tests exercise the device and the routes but no DNS
// override.
SsConfig config_for(const Peer& peer) {
  SsConfig c;
  c.server = std::string(velk_test::TestBed::server_addr);
  c.server_port = Peer::ss_port;
  c.method = peer.method;
  c.password = Peer::password;
  return c;
}

// The configuration is taken by value, so the coroutine owns it even if it starts after the
// caller's expression has ended. The service task gets the executor this coroutine runs on, which
// keeps it on the client namespace's runtime, where the device must be created.
asio::awaitable<BringUpResult> bring_up(SsConfig config) {
  SplitRoutes routes;
  routes.full_tunnel = true;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  co_return co_await ss::start(std::move(config), routes, deadline, executor, ss::default_hooks());
}

// What the engine's teardown does with a Shadowsocks tunnel.
asio::awaitable<bool> tear_down(Tunnel started) {
  started.task.abort();
  // The result is kept rather than returned at once, so the routes are undone even when the
  // service does not finish within 3 s.
  const bool finished = co_await started.task.wait_for(3s);
  started.undo.run_all();
  co_return finished;
}

} // namespace

TEST(SsTunnel, CarriesTrafficWithFullTunnelRoutesAndCleansUp) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  // Declared after the peer, so it is destroyed first, while the namespace its threads run in
  // still exists.
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));

  auto started = runtime.run(bring_up(config_for(p)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(p.device_exists());

  const auto ip = p.curl("/ip");
  ASSERT_TRUE(ip.success()) << ip.err << "\n" << p.log();
  EXPECT_EQ(ip.out, velk_test::TestBed::server_addr);
  const auto big = p.curl("/bytes/1000000", 20);
  EXPECT_TRUE(velk_test::body_matches_pattern(big.out, 1000000));
  EXPECT_EQ(p.udp_echo("via the engine").out, "via the engine");

  // A second tunnel cannot take the device of the first.
  auto second = runtime.run(bring_up(config_for(p)));
  // The name velkss0 is fixed, so a second service in the same namespace cannot create its device
  // and ends within the startup wait.
  ASSERT_FALSE(second);
  EXPECT_TRUE(
      second.error().starts_with("shadowsocks service failed: tun device velkss0: cannot create the device"))
      << second.error();
  EXPECT_EQ(p.curl("/ip").out, velk_test::TestBed::server_addr); // the first one is untouched

  EXPECT_TRUE(runtime.run(tear_down(std::move(*started))));
  // Polled, since the device may take a moment to disappear.
  EXPECT_TRUE(velk_test::eventually([&] { return !p.device_exists(); }));
  const auto routes = p.client({"ip", "route", "show"});
  EXPECT_EQ(routes.out.find("0.0.0.0/1"), std::string::npos) << routes.out;
  EXPECT_EQ(routes.out.find("128.0.0.0/1"), std::string::npos) << routes.out;
  const auto direct = p.curl("/ip");
  EXPECT_EQ(direct.out, velk_test::TestBed::client_addr); // straight out again
}

// Shadowsocks has no login step: a wrong password only makes the server unable to decrypt what it
// receives. The bring-up therefore succeeds, and the mismatch shows only in traffic that gets no
// answer.
TEST(SsTunnel, WrongPasswordConnectsButCarriesNothing) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  auto config = config_for(p);
  config.password = "not the password";
  auto started = runtime.run(bring_up(config));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(p.curl("/ip", 3).success());
  // Failed requests do not end the service, so the tunnel still needs a normal teardown.
  EXPECT_FALSE(started->task.is_finished());
  EXPECT_TRUE(runtime.run(tear_down(std::move(*started))));
  EXPECT_TRUE(velk_test::eventually([&] { return !p.device_exists(); }));
}
