// A connect with a real WireGuard configuration through InProcessBackend in
// the test bed's client namespace: traffic reaches the internet namespace via
// wireguard-go, the status counters move, and a disconnect removes the
// device, the routes and the DNS override.
#include "tunnel_bed.hpp"

namespace {

using namespace tunnel_bed;

// Swaps the client of TunnelBed for the whole engine but keeps it in the inherited `client`
// member, so the base TearDown() stops it and count_in_log() and diagnostics() read its log.
class EngineBed : public TunnelBed {
protected:
  void start_engine() {
    auto argv = bed->exec_prefix(Role::client);
    argv.insert(
        argv.end(),
        {ENGINE_CLIENT, "--private", client_keys.private_b64, "--peer", server_keys.public_b64, "--endpoint",
         std::string(TestBed::server_addr) + ":" + std::to_string(server_port), "--address", "10.99.0.2/24",
         "--dns", "10.99.0.53", "--stats", (tmp / "stats").string(), "--events", (tmp / "events").string()});
    client = std::make_unique<Background>(argv, tmp / "client.log",
                                          std::vector<std::string>{"VELK_LOG=info", "VELK_LOG_STYLE=never"});
    // The test reads the events file as soon as this wait ends, so the helper has to write the
    // connect outcome before its first stats file. A failed assertion returns from this function
    // only, which is why the caller checks HasFatalFailure().
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp / "stats"); }, 10s)) << diagnostics();
  }

  // If the stats file cannot be opened, the state stays -1 and both counters stay 0.
  std::tuple<int, std::uint64_t, std::uint64_t> engine_status() {
    int state = -1;
    std::uint64_t rx = 0, tx = 0;
    std::ifstream(tmp / "stats") >> state >> rx >> tx;
    return {state, rx, tx};
  }
};

TEST_F(EngineBed, ConnectCarriesTrafficAndDisconnectCleansUp) {
  start_server(std::nullopt);
  if (HasFatalFailure()) return;
  const std::string resolv_before = read_file(bed->client_resolv_conf());
  start_engine();
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_file(tmp / "events"), "connect ok\n") << diagnostics();
  // The reply to /ip tells the two paths apart: the server's address through the tunnel, the
  // client's own address once it is down.
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s))
      << diagnostics();
  EXPECT_EQ(read_file(bed->client_resolv_conf()), "nameserver 10.99.0.53\n");

  const auto body = http("/bytes/1000000", 20s);
  ASSERT_TRUE(body && body->size() == 1000000u);
  ASSERT_TRUE(wait_until([&] { return std::get<1>(engine_status()) > 1000000u; }, 3s));
  // Longer than two 250 ms reporting periods, so the file read next includes the last packets of
  // the download.
  std::this_thread::sleep_for(600ms);
  auto [state, rx, tx] = engine_status();
  auto [server_rx, server_tx] = server_transfer();
  EXPECT_LE(std::llabs(static_cast<std::int64_t>(rx) - static_cast<std::int64_t>(server_tx)), counter_slack);
  EXPECT_LE(std::llabs(static_cast<std::int64_t>(tx) - static_cast<std::int64_t>(server_rx)), counter_slack);
  EXPECT_EQ(count_in_log("VPN: WireGuard handshake complete — session established"), 1) << diagnostics();

  // The checks below read files and routes at once, without polling, so they rely on the helper
  // having exited when reset() returns.
  client.reset(); // SIGTERM: the helper disconnects
  EXPECT_NE(read_file(tmp / "events").find("disconnected"), std::string::npos) << diagnostics();
  auto routes = bed->run(Role::client, {"ip", "route", "show"});
  ASSERT_TRUE(routes && routes->success());
  // These two halves together cover all of IPv4 and win over a default route because their prefix
  // is longer; one left behind would keep diverting traffic.
  EXPECT_EQ(routes->out.find("0.0.0.0/1"), std::string::npos) << routes->out;
  EXPECT_EQ(routes->out.find("128.0.0.0/1"), std::string::npos) << routes->out;
  EXPECT_EQ(read_file(bed->client_resolv_conf()), resolv_before);
  EXPECT_EQ(http("/ip", 2s), std::string(TestBed::client_addr)); // straight out again
}

} // namespace
