// The test bed fixture of the tunnel tests: wireguard-go as the server in the
// server namespace, our tunnel (tunnel_client) in the client namespace.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "support/files.hpp"
#include "util/net_addr.hpp"
#include "util/text.hpp"
#include "vpn/types.hpp"
#include "wireguard_go.hpp"

namespace tunnel_bed {

using velk_test::read_file;

using namespace std::chrono_literals;
using velk_test::Background;
using velk_test::TestBed;
using velk_test::wait_until;
using Role = TestBed::Role;

using velk_test::wireguard_go::counter_slack;
using velk_test::wireguard_go::KeyPair;
using velk_test::wireguard_go::make_keys;
using velk_test::wireguard_go::server_port;

// The fields stand in the order in which stats() reads them from the file, separated by white
// space.
struct ClientStats {
  std::uint64_t rx = 0, tx = 0;
  std::string device, local;
};

struct Options {
  // The server and client keys are set apart so that a test can give them different values, or
  // give one to a single side.
  std::optional<std::string> server_psk;
  std::optional<std::string> client_psk;
  bool wrong_server_key = false;
  bool ipv6_endpoint = false;
  std::vector<std::string> extra;
};

// Holds one server and one client process with the namespaces they run in. SetUp() starts neither:
// a test calls start(), or start_server() followed by a client of its own, as the derived fixtures
// do. The helpers that start processes report failure through fatal assertions, so callers check
// HasFatalFailure() before going on.
class TunnelBed : public ::testing::Test {
protected:
  void SetUp() override {
    VELK_REQUIRE_ROOT();
    auto made = TestBed::create();
    ASSERT_TRUE(made) << made.error();
    bed.emplace(std::move(*made));
    // The name also selects the socket path that stop_server() removes, so it must stay the same
    // from start to stop.
    server_if = velk_test::unique_name("wgsv");
    server_keys = make_keys();
    client_keys = make_keys();
  }

  // The client goes first, so that it can disconnect while the server and the namespaces still
  // exist; the bed goes last because both processes run inside it.
  void TearDown() override {
    client.reset();
    stop_server();
    bed.reset();
  }

  void start_server(const std::optional<std::string>& psk) {
    velk_test::wireguard_go::start(bed->exec_prefix(Role::server), tmp.path(),
                                   {.interface = server_if,
                                    .private_b64 = server_keys.private_b64,
                                    .peer_public_b64 = client_keys.public_b64,
                                    .psk = psk},
                                   server);
  }

  void stop_server() {
    server.reset();
    std::filesystem::remove(velk_test::wireguard_go::socket_path(server_if));
  }

  // Returns once the stats file exists. A file left by an earlier client would end that wait at
  // once, so start_afresh() removes it first.
  void start_client(const Options& o) {
    auto argv = bed->exec_prefix(Role::client);
    // An IPv6 address needs brackets to keep its own colons apart from the one before the port.
    const std::string endpoint =
        o.ipv6_endpoint ? "[" + std::string(TestBed::server_addr6) + "]:" + std::to_string(server_port)
                        : std::string(TestBed::server_addr) + ":" + std::to_string(server_port);
    // For a wrong server key the client gets the public half of a new pair whose private half is
    // dropped, so no server can answer to it. The IPv6 address comes before the IPv4 one, so the
    // tunnel has to look past the first entry for its device address.
    argv.insert(argv.end(),
                {TUNNEL_CLIENT, "--private", client_keys.private_b64, "--peer",
                 o.wrong_server_key ? make_keys().public_b64 : server_keys.public_b64, "--endpoint", endpoint,
                 "--address", "fd99::2/64", "--address", "10.99.0.2/24", "--dns", "10.99.0.1", "--stats",
                 (tmp / "stats").string(), "--events", (tmp / "events").string()});
    if (o.client_psk) argv.insert(argv.end(), {"--psk", *o.client_psk});
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    client = std::make_unique<Background>(argv, tmp / "client.log",
                                          std::vector<std::string>{"VELK_LOG=info", "VELK_LOG_STYLE=never"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp / "stats"); }, 5s)) << diagnostics();
  }

  void start(const Options& o = {}) {
    start_server(o.server_psk);
    if (HasFatalFailure()) return;
    start_client(o);
  }

  // A fresh pair, so the counters start at zero on both sides.
  void start_afresh(const Options& o) {
    // On the first call in a test there is no client and nothing to clear, so a loop over several
    // options can call this each time.
    if (client) {
      client.reset();
      stop_server();
      std::filesystem::remove(tmp / "stats");
    }
    start(o);
  }

  // With no stats file the counters read 0 and both strings are empty, the same as a client that
  // has carried nothing.
  ClientStats stats() {
    ClientStats s;
    std::ifstream(tmp / "stats") >> s.rx >> s.tx >> s.device >> s.local;
    return s;
  }

  // The pair is seen from the server: first the bytes it received, then the bytes it sent. Each is
  // compared with the opposite counter of the client.
  std::pair<std::uint64_t, std::uint64_t> server_transfer() {
    return velk_test::wireguard_go::transfer(bed->exec_prefix(Role::server), server_if);
  }

  // curl's own limit runs out 5 s before that of the surrounding command, so curl normally ends by
  // itself. The result is empty when curl fails, but an HTTP error status still returns its body,
  // since --fail is not given.
  std::optional<std::string> http(const std::string& path, std::chrono::seconds limit = 5s) {
    auto r = bed->run(Role::client,
                      {"curl", "-sS", "--max-time", std::to_string(limit.count()),
                       "http://" + std::string(TestBed::internet_host) + path},
                      {.timeout = limit + 5s});
    if (!r || !r->success()) return std::nullopt;
    return r->out;
  }

  // What we received is what wireguard-go sent and the other way round, up
  // to a handshake message or keepalive in flight. After sending faster than
  // wireguard-go drains its socket, datagrams it lost count on our side only.
  enum class Sent { exactly, maybe_lost };
  void expect_counters_agree(const char* when, Sent sent = Sent::exactly) {
    // Two reporting periods of 250 ms, so the client's file is rewritten after the last transfer
    // before the two sides are compared.
    std::this_thread::sleep_for(500ms);
    auto [server_rx, server_tx] = server_transfer();
    auto s = stats();
    // The casts come before the subtraction because either side may be ahead: 100 - 132 gives -32
    // and passes as 32 in signed arithmetic, but would wrap to a huge value in unsigned.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.rx) - static_cast<std::int64_t>(server_tx)),
              counter_slack)
        << when << ": we received " << s.rx << ", wireguard-go sent " << server_tx;
    // Our figures are a snapshot taken every 250 ms: a keepalive or
    // handshake message that went out after it may already have arrived.
    if (sent == Sent::maybe_lost)
      EXPECT_GE(static_cast<std::int64_t>(s.tx) + counter_slack, static_cast<std::int64_t>(server_rx))
          << when << ": we sent " << s.tx << ", wireguard-go received " << server_rx;
    else
      EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.tx) - static_cast<std::int64_t>(server_rx)),
                counter_slack)
          << when << ": we sent " << s.tx << ", wireguard-go received " << server_rx;
  }

  int count_in_log(const std::string& needle) {
    const std::string log = read_file(tmp / "client.log");
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // The WireGuard configuration velkvpnd is given for the server started
  // here: our keys, the server's address and port, one tunnel address.
  velk_lib::vpn::WgConfig service_wireguard() const {
    // DNS is left unset here; a test that wants the resolver changed adds it to the returned copy.
    velk_lib::vpn::WgConfig wg;
    wg.private_key = client_keys.private_b64;
    wg.peer.public_key = server_keys.public_b64;
    wg.peer.endpoint = *velk_lib::net::parse_socket_address(std::string(TestBed::server_addr) + ":" +
                                                            std::to_string(server_port));
    wg.addresses = {"10.99.0.2/24"};
    return wg;
  }

  std::string diagnostics() {
    return "client:\n" + read_file(tmp / "client.log") + "\nevents:\n" + read_file(tmp / "events") +
           "\nwireguard-go:\n" + read_file(tmp / "wireguard-go.log");
  }

  // Members are destroyed in reverse order, so the client goes before the server, then the bed,
  // and the folder holding their logs goes last.
  velk_test::TempDir tmp;
  std::optional<TestBed> bed;
  std::string server_if;
  KeyPair server_keys, client_keys;
  std::unique_ptr<Background> server, client;
};

} // namespace tunnel_bed
