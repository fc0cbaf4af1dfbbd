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
#include "util/base64.hpp"
#include "util/text.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"

namespace tunnel_bed {

using namespace std::chrono_literals;
using velk_test::Background;
using velk_test::TestBed;
using velk_test::wait_until;
using Role = TestBed::Role;

// Used both for the server's listen-port and in the client's endpoint, so the two cannot drift
// apart.
constexpr int server_port = 51820;
// Room for one WireGuard handshake initiation (148 bytes), one response (92) and one empty
// keepalive (32): 272 bytes in total.
constexpr std::int64_t counter_slack = 148 + 92 + 32;

// Both keys are kept as base64, the form that wg and the client's command line take.
struct KeyPair {
  std::string private_b64, public_b64;
};

inline KeyPair make_keys() {
  velk_wireguard::Key priv;
  velk_wireguard::Environment::system().random_bytes(priv.span());
  return {velk_lib::base64::encode(priv.span()),
          velk_lib::base64::encode(velk_wireguard::public_key_of(priv))};
}

// What the client writes to its stats file, in the order stats() reads it. The values stay zero
// and empty if the file cannot be read.
struct ClientStats {
  std::uint64_t rx = 0, tx = 0;
  std::string device, local;
};

// Each side has its own preshared key so that a test can make them differ. For the client an empty
// string is not the same as no value: it still passes --psk, with an empty argument.
struct Options {
  std::optional<std::string> server_psk;
  std::optional<std::string> client_psk;
  bool wrong_server_key = false;
  bool ipv6_endpoint = false;
  std::vector<std::string> extra;
};

// Each test gets its own bed, key pairs and server interface name, but SetUp starts neither side;
// the test calls start() with its options. The server has to come first, because the client's
// endpoint and peer key refer to it.
class TunnelBed : public ::testing::Test {
protected:
  void SetUp() override {
    VELK_REQUIRE_ROOT();
    auto made = TestBed::create();
    ASSERT_TRUE(made) << made.error();
    bed.emplace(std::move(*made));
    server_if = velk_test::unique_name("wgsv");
    server_keys = make_keys();
    client_keys = make_keys();
  }

  // Both processes run inside the bed's namespaces, so they are stopped before the bed is removed.
  void TearDown() override {
    client.reset();
    stop_server();
    bed.reset();
  }

  // Records the failure with the command line and returns false, so that ASSERT_TRUE around a call
  // also ends the calling method.
  bool run_in(Role role, const std::vector<std::string>& argv) {
    auto r = bed->run(role, argv);
    if (!r || !r->success()) {
      ADD_FAILURE() << velk_lib::process::command_line(argv) << ": " << (r ? r->err : r.error());
      return false;
    }
    return true;
  }

  // An ASSERT only leaves this method, not the test, so callers have to check HasFatalFailure()
  // afterwards.
  void start_server(const std::optional<std::string>& psk) {
    // wg takes the name of a key file, not the key itself.
    std::ofstream(tmp / "server.key") << server_keys.private_b64 << "\n";
    auto argv = bed->exec_prefix(Role::server);
    argv.insert(argv.end(), {"wireguard-go", server_if});
    // In the foreground wireguard-go does not fork away, so the Background object holds the
    // process that really serves.
    server = std::make_unique<Background>(argv, tmp / "wireguard-go.log",
                                          std::vector<std::string>{"WG_PROCESS_FOREGROUND=1"});
    // wg configures the interface through this socket, so it has to exist before "wg set".
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket_path()); }, 5s));
    std::vector<std::string> set = {"wg",
                                    "set",
                                    server_if,
                                    "private-key",
                                    (tmp / "server.key").string(),
                                    "listen-port",
                                    std::to_string(server_port),
                                    "peer",
                                    client_keys.public_b64,
                                    "allowed-ips",
                                    "10.99.0.2/32"};
    if (psk) {
      std::ofstream(tmp / "server.psk") << *psk << "\n";
      set.insert(set.end(), {"preshared-key", (tmp / "server.psk").string()});
    }
    ASSERT_TRUE(run_in(Role::server, set));
    ASSERT_TRUE(run_in(Role::server, {"ip", "addr", "add", "10.99.0.1/24", "dev", server_if}));
    ASSERT_TRUE(run_in(Role::server, {"ip", "link", "set", server_if, "up"}));
  }

  // The socket is removed by hand because a leftover one would satisfy the wait in the next
  // start_server() before the new process listens. Removing a missing file is not an error, so
  // this also works when no server was started.
  void stop_server() {
    server.reset();
    std::filesystem::remove(socket_path());
  }

  // Network namespaces do not separate this folder, so the test process can see the socket, and
  // beds in use at the same time need different interface names.
  std::string socket_path() const { return "/var/run/wireguard/" + server_if + ".sock"; }

  void start_client(const Options& o) {
    auto argv = bed->exec_prefix(Role::client);
    const std::string endpoint =
        o.ipv6_endpoint ? "[" + std::string(TestBed::server_addr6) + "]:" + std::to_string(server_port)
                        : std::string(TestBed::server_addr) + ":" + std::to_string(server_port);
    // For the wrong key a fresh pair is made and its private half dropped, so the server cannot
    // answer to it.
    argv.insert(argv.end(),
                {TUNNEL_CLIENT, "--private", client_keys.private_b64, "--peer",
                 o.wrong_server_key ? make_keys().public_b64 : server_keys.public_b64, "--endpoint", endpoint,
                 "--address", "fd99::2/64", "--address", "10.99.0.2/24", "--dns", "10.99.0.1", "--stats",
                 (tmp / "stats").string(), "--events", (tmp / "events").string()});
    if (o.client_psk) argv.insert(argv.end(), {"--psk", *o.client_psk});
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    client = std::make_unique<Background>(argv, tmp / "client.log",
                                          std::vector<std::string>{"VELK_LOG=info", "VELK_LOG_STYLE=never"});
    // The stats file is the sign that the client is up, so one left by an earlier client must be
    // deleted before this is called.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp / "stats"); }, 5s)) << diagnostics();
  }

  void start(const Options& o = {}) {
    start_server(o.server_psk);
    if (HasFatalFailure()) return;
    start_client(o);
  }

  // A fresh pair, so the counters start at zero on both sides.
  void start_afresh(const Options& o) {
    // Stopping the client before the file is removed keeps it from writing the file again.
    if (client) {
      client.reset();
      stop_server();
      std::filesystem::remove(tmp / "stats");
    }
    start(o);
  }

  ClientStats stats() {
    ClientStats s;
    std::ifstream(tmp / "stats") >> s.rx >> s.tx >> s.device >> s.local;
    return s;
  }

  // Received and sent bytes as the server sees them. wg prints one line per peer with key,
  // received and sent, and there is just one peer. A failed command gives {0, 0}.
  std::pair<std::uint64_t, std::uint64_t> server_transfer() {
    auto r = bed->run(Role::server, {"wg", "show", server_if, "transfer"});
    if (!r || !r->success()) return {0, 0};
    std::istringstream line(r->out);
    std::string key;
    std::uint64_t rx = 0, tx = 0;
    line >> key >> rx >> tx;
    return {rx, tx};
  }

  // The process may run 5 seconds longer than curl, so curl reaches its own limit first. Without
  // -f, curl counts an HTTP error page as success, so its text is returned like any other body.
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
    std::this_thread::sleep_for(500ms);
    auto [server_rx, server_tx] = server_transfer();
    auto s = stats();
    // The casts come before the subtraction because unsigned values would wrap: 100 - 150 has to
    // give -50, whose absolute value is 50.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.rx) - static_cast<std::int64_t>(server_tx)),
              counter_slack)
        << when << ": we received " << s.rx << ", wireguard-go sent " << server_tx;
    if (sent == Sent::maybe_lost)
      EXPECT_GE(s.tx, server_rx) << when << ": we sent " << s.tx << ", wireguard-go received " << server_rx;
    else
      EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.tx) - static_cast<std::int64_t>(server_rx)),
                counter_slack)
          << when << ": we sent " << s.tx << ", wireguard-go received " << server_rx;
  }

  int count_in_log(const std::string& needle) {
    const std::string log = slurp(tmp / "client.log");
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  std::string diagnostics() {
    return "client:\n" + slurp(tmp / "client.log") + "\nevents:\n" + slurp(tmp / "events") +
           "\nwireguard-go:\n" + slurp(tmp / "wireguard-go.log");
  }
  // A file that does not exist reads as "", so diagnostics() works before both logs are there.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Members are destroyed in reverse order: the processes first, then the bed, and last the folder
  // with their logs.
  velk_test::TempDir tmp;
  std::optional<TestBed> bed;
  std::string server_if;
  KeyPair server_keys, client_keys;
  std::unique_ptr<Background> server, client;
};

} // namespace tunnel_bed
