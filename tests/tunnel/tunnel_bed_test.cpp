// The WireGuard tunnel end to end in the network test bed: our tunnel in the
// client namespace, wireguard-go (configured with `wg`) in the server
// namespace, traffic to the internet namespace through it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"

namespace {

using namespace std::chrono_literals;
using velk_test::Background;
using velk_test::TestBed;
using velk_test::wait_until;
using Role = TestBed::Role;

// The server listens here and the client's endpoint names it; the log check in the first test
// spells the number out and has to follow a change.
constexpr int server_port = 51820;
// 272 bytes: a WireGuard handshake initiation, a handshake response and an empty keepalive, the
// messages that one side may have counted and the other not yet.
constexpr std::int64_t counter_slack = 148 + 92 + 32;

struct KeyPair {
  std::string private_b64, public_b64;
};

// The public key is computed from the random private one, so the two belong together. Tests also
// use the private half alone, as a random preshared key.
KeyPair make_keys() {
  velk_wireguard::Key priv;
  velk_wireguard::Environment::system().random_bytes(priv.span());
  return {velk_lib::base64::encode(priv.span()), velk_lib::base64::encode(velk_wireguard::public_key_of(priv))};
}

// The fields follow the order of the words in the client's stats file.
struct ClientStats {
  std::uint64_t rx = 0, tx = 0;
  std::string device, local;
};

// The defaults describe a working tunnel over IPv4 without a preshared key, so a test names only
// what it changes.
struct Options {
  std::optional<std::string> server_psk;
  std::optional<std::string> client_psk;
  bool wrong_server_key = false;
  bool ipv6_endpoint = false;
  std::vector<std::string> extra;
};

// A fixture of its own, in the unnamed namespace: tunnel_bed.hpp is not included here, so a change
// to the class there does not reach these tests.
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

  // Client, server, bed: the reverse of the order in which they were started.
  void TearDown() override {
    client.reset();
    stop_server();
    bed.reset();
  }

  bool run_in(Role role, const std::vector<std::string>& argv) {
    auto r = bed->run(role, argv);
    if (!r || !r->success()) {
      ADD_FAILURE() << velk_lib::process::command_line(argv) << ": " << (r ? r->err : r.error());
      return false;
    }
    return true;
  }

  // Can be called again after stop_server(). Interface name and keys stay the same for the whole
  // test, so a running client still fits the new server.
  void start_server(const std::optional<std::string>& psk) {
    std::ofstream(tmp / "server.key") << server_keys.private_b64 << "\n";
    auto argv = bed->exec_prefix(Role::server);
    argv.insert(argv.end(), {"wireguard-go", server_if});
    server = std::make_unique<Background>(argv, tmp / "wireguard-go.log", std::vector<std::string>{"WG_PROCESS_FOREGROUND=1"});
    // The process runs before its control socket is there, and "wg set" fails without it.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket_path()); }, 5s));
    std::vector<std::string> set = {"wg", "set", server_if, "private-key", (tmp / "server.key").string(), "listen-port",
                                    std::to_string(server_port), "peer", client_keys.public_b64, "allowed-ips",
                                    "10.99.0.2/32"};
    if (psk) {
      std::ofstream(tmp / "server.psk") << *psk << "\n";
      set.insert(set.end(), {"preshared-key", (tmp / "server.psk").string()});
    }
    ASSERT_TRUE(run_in(Role::server, set));
    ASSERT_TRUE(run_in(Role::server, {"ip", "addr", "add", "10.99.0.1/24", "dev", server_if}));
    ASSERT_TRUE(run_in(Role::server, {"ip", "link", "set", server_if, "up"}));
  }

  // Stops the process first, then removes its socket, whose presence start_server() takes as the
  // sign that a new server is ready.
  void stop_server() {
    server.reset();
    std::filesystem::remove(socket_path());
  }

  std::string socket_path() const { return "/var/run/wireguard/" + server_if + ".sock"; }

  // Returns once the stats file exists, which says that the client is running, not that a
  // handshake took place. Tests that need traffic wait for it themselves.
  void start_client(const Options& o) {
    auto argv = bed->exec_prefix(Role::client);
    const std::string endpoint = o.ipv6_endpoint ? "[" + std::string(TestBed::server_addr6) + "]:" + std::to_string(server_port)
                                                 : std::string(TestBed::server_addr) + ":" + std::to_string(server_port);
    argv.insert(argv.end(), {TUNNEL_CLIENT, "--private", client_keys.private_b64, "--peer",
                             o.wrong_server_key ? make_keys().public_b64 : server_keys.public_b64, "--endpoint", endpoint,
                             "--address", "fd99::2/64", "--address", "10.99.0.2/24", "--dns", "10.99.0.1", "--stats",
                             (tmp / "stats").string(), "--events", (tmp / "events").string()});
    if (o.client_psk) argv.insert(argv.end(), {"--psk", *o.client_psk});
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    client = std::make_unique<Background>(argv, tmp / "client.log", std::vector<std::string>{"VELK_LOG=info", "VELK_LOG_STYLE=never"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp / "stats"); }, 5s)) << diagnostics();
  }

  // A fatal failure in start_server() only ends that method, so it is checked before a client is
  // started against a server that is not there.
  void start(const Options& o = {}) {
    start_server(o.server_psk);
    if (HasFatalFailure()) return;
    start_client(o);
  }

  // Reads the file anew on each call, so a test can poll it to watch the counters grow.
  ClientStats stats() {
    ClientStats s;
    std::ifstream(tmp / "stats") >> s.rx >> s.tx >> s.device >> s.local;
    return s;
  }

  std::pair<std::uint64_t, std::uint64_t> server_transfer() {
    auto r = bed->run(Role::server, {"wg", "show", server_if, "transfer"});
    // Zeros instead of an error: the comparison with the client's counters then fails if the
    // tunnel has carried more than the slack.
    if (!r || !r->success()) return {0, 0};
    std::istringstream line(r->out);
    std::string key;
    std::uint64_t rx = 0, tx = 0;
    line >> key >> rx >> tx;
    return {rx, tx};
  }

  // No value when curl fails or runs out of time, so wait_until can simply try again while the
  // tunnel is still coming up.
  std::optional<std::string> http(const std::string& path, std::chrono::seconds limit = 5s) {
    auto r = bed->run(Role::client, {"curl", "-sS", "--max-time", std::to_string(limit.count()),
                                     "http://" + std::string(TestBed::internet_host) + path},
                      {.timeout = limit + 5s});
    if (!r || !r->success()) return std::nullopt;
    return r->out;
  }

  // What we received is what wireguard-go sent and the other way round, up
  // to a handshake message or keepalive in flight.
  void expect_counters_agree(const char* when) {
    // Gives packets under way and the client's stats file time to settle before both sides are
    // read.
    std::this_thread::sleep_for(500ms);
    auto [server_rx, server_tx] = server_transfer();
    auto s = stats();
    // Received is compared with sent, crosswise. The difference is taken as signed, since either
    // side may be ahead.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.rx) - static_cast<std::int64_t>(server_tx)), counter_slack)
        << when << ": we received " << s.rx << ", wireguard-go sent " << server_tx;
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(s.tx) - static_cast<std::int64_t>(server_rx)), counter_slack)
        << when << ": we sent " << s.tx << ", wireguard-go received " << server_rx;
  }

  int count_in_log(const std::string& needle) {
    const std::string log = slurp(tmp / "client.log");
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  std::string diagnostics() {
    return "client:\n" + slurp(tmp / "client.log") + "\nevents:\n" + slurp(tmp / "events") + "\nwireguard-go:\n" +
           slurp(tmp / "wireguard-go.log");
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Declared before the processes that write into it, so it is destroyed after them.
  velk_test::TempDir tmp;
  std::optional<TestBed> bed;
  std::string server_if;
  KeyPair server_keys, client_keys;
  std::unique_ptr<Background> server, client;
};

// Follows one session from start to stop: traffic, counters, device settings, log lines, then the
// undoing. Later steps rely on earlier ones; the handshake count, for example, is only meaningful
// after traffic has passed.
TEST_F(TunnelBed, CarriesTrafficToTheInternetAndCountsIt) {
  start();
  if (HasFatalFailure()) return;
  // Through the tunnel the internet sees the server's address.
  ASSERT_TRUE(wait_until([&] { return http("/ip") == std::string(TestBed::server_addr); }, 10s)) << diagnostics();
  auto ping = bed->run(Role::client, {"ping", "-c", "3", "-i", "0.2", "-W", "2", std::string(TestBed::internet_host)});
  EXPECT_TRUE(ping && ping->success());
  expect_counters_agree("after ping");

  // Three million bytes, far more than fit in one packet, so order and content are tested over
  // many of them.
  const auto body = http("/bytes/3000000", 30s);
  ASSERT_TRUE(body) << diagnostics();
  ASSERT_EQ(body->size(), 3000000u);
  for (std::size_t k = 0; k < body->size(); ++k) ASSERT_EQ((*body)[k], TestBed::pattern_byte(k)) << k;

  // The device: kernel-named, the IPv4 address alone (/32), default MTU.
  auto s = stats();
  EXPECT_TRUE(s.device.starts_with("tun")) << s.device;
  auto addr = bed->run(Role::client, {"ip", "-o", "-4", "addr", "show", "dev", s.device});
  ASSERT_TRUE(addr && addr->success());
  EXPECT_NE(addr->out.find("inet 10.99.0.2/32"), std::string::npos) << addr->out;
  auto link = bed->run(Role::client, {"ip", "-o", "link", "show", "dev", s.device});
  EXPECT_NE(link->out.find("mtu 1420"), std::string::npos) << link->out;
  // The endpoint is IPv4, so the socket is bound to the IPv4 wildcard; the port after the colon
  // differs from run to run.
  EXPECT_TRUE(s.local.starts_with("0.0.0.0:")) << s.local;

  expect_counters_agree("after the download");

  // These counts are exact, so a line logged twice fails as well as a missing one.
  EXPECT_EQ(count_in_log("VPN: WireGuard initial handshake sent to 10.77.2.2:51820"), 1);
  EXPECT_EQ(count_in_log("VPN: WireGuard handshake complete — session established"), 1) << diagnostics();
  EXPECT_EQ(count_in_log("VPN: TUN device '" + s.device + "' addr=10.99.0.2 mtu=1420"), 1);

  // Routes first, then DNS; on stop the loop ends cleanly and undoing runs DNS first.
  client.reset();
  // Read only after the client has stopped, because the last three lines are written while it
  // shuts down.
  const std::string events = slurp(tmp / "events");
  // Compares the whole file, so the order is fixed and any additional event fails the test.
  EXPECT_EQ(events, "routes " + s.device + " 10.77.2.2\ndns 10.99.0.1\ndevice " + s.device +
                        "\nloop ended\ndns undone\nroutes undone\n");
  EXPECT_EQ(count_in_log("VPN: tunnel loop stopping"), 1);
  // The device went with the process.
  auto gone = bed->run(Role::client, {"ip", "link", "show", "dev", s.device});
  EXPECT_FALSE(gone && gone->success());
}

TEST_F(TunnelBed, PresharedKeys) {
  // A preshared key has the same form as a private key, 32 random bytes in base64, so make_keys()
  // serves for both.
  const std::string psk = make_keys().private_b64;
  struct Case { const char* name; std::optional<std::string> server, client; bool works; };
  // In the second case the client gets --psk with an empty argument while the server has no key,
  // and the tunnel still has to work.
  const Case cases[] = {
      {"same key", psk, psk, true},
      {"empty text means none", std::nullopt, "", true},
      {"mismatched", psk, make_keys().private_b64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.server_psk = c.server, .client_psk = c.client});
    if (HasFatalFailure()) return;
    // The mismatched case has to use up its whole wait to show that nothing comes through, so it
    // gets 3 seconds instead of 10.
    const bool through = wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, c.works ? 10s : 3s);
    EXPECT_EQ(through, c.works) << diagnostics();
    // The log line may show up a little after the first answer, so it is waited for. Without a
    // common key there must be none.
    if (c.works) EXPECT_TRUE(wait_until([&] { return count_in_log("handshake complete") == 1; }, 2s));
    else EXPECT_EQ(count_in_log("handshake complete"), 0);
    // The next round reuses the same folder. An old stats file would make start_client() return
    // too early, and an old log would add its handshake to the next count. Both processes are
    // stopped first so that neither writes to the files again.
    client.reset();
    stop_server();
    std::filesystem::remove(tmp / "stats");
    std::filesystem::remove(tmp / "client.log");
    std::filesystem::remove(tmp / "events");
  }
}

// The client encrypts its handshake for a key the server does not have, so no answer comes. It has
// to keep running without a session instead of giving up.
TEST_F(TunnelBed, WrongServerKeyStaysUpWithoutHandshake) {
  start({.wrong_server_key = true});
  if (HasFatalFailure()) return;
  EXPECT_FALSE(http("/ip", 2s));
  std::this_thread::sleep_for(1s);
  // Checked after about three seconds without an answer, so a client that exits on the first
  // failed attempt would be noticed.
  EXPECT_TRUE(client->running()) << diagnostics();
  EXPECT_EQ(count_in_log("handshake complete"), 0);
  EXPECT_EQ(count_in_log("VPN: WireGuard initial handshake sent to"), 1);
}

// Sends the client a packet that is not WireGuard, from a host that is not its peer, and checks
// that it adds to the received bytes but does not disturb the session.
TEST_F(TunnelBed, ForeignDatagramIsCountedAndIgnored) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
  // Lets the last packets of the request arrive, since the exact comparison below allows no other
  // traffic after this reading.
  std::this_thread::sleep_for(300ms);
  const auto before = stats();
  const std::string port = before.local.substr(before.local.rfind(':') + 1);
  velk_lib::process::Options send;
  // A WireGuard message starts with a type from 1 to 4; 'x' is 120, so this cannot pass for one.
  send.stdin_data = std::string(100, 'x');
  auto r = bed->run(Role::internet, {"socat", "-u", "-", "UDP:" + std::string(TestBed::client_addr) + ":" + port}, send);
  ASSERT_TRUE(r && r->success());
  ASSERT_TRUE(wait_until([&] { return stats().rx >= before.rx + 100; }, 3s));
  // The wait accepts more than 100 additional bytes; this line does not, so the datagram must be
  // counted exactly once and without its headers.
  EXPECT_EQ(stats().rx, before.rx + 100);
  EXPECT_EQ(count_in_log("VPN: decap:"), 0) << diagnostics(); // ignored, not decapsulated
  EXPECT_TRUE(http("/ip", 2s).has_value());
}

// The tunnel's outer packets go over IPv6 here, while the request inside is still IPv4, so the
// internet host again sees the server's IPv4 address.
TEST_F(TunnelBed, Ipv6EndpointBindsTheIpv6Wildcard) {
  start({.ipv6_endpoint = true});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(stats().local.starts_with("[::]:")) << stats().local;
  EXPECT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s)) << diagnostics();
}

// The new server process has the same keys but knows nothing of the old session, so the client's
// packets go unanswered until it starts a new handshake on its own.
TEST_F(TunnelBed, RecoversByItselfAfterTheServerRestarts) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
  stop_server();
  start_server(std::nullopt);
  if (HasFatalFailure()) return;
  // Taken once the new server is configured, so its own start does not count towards the limit.
  const auto restarted = std::chrono::steady_clock::now();
  // Traffic keeps trying; the tunnel notices the silence and shakes hands again.
  const bool back = wait_until([&] { return http("/ip", 1s) == std::string(TestBed::server_addr); }, 25s);
  EXPECT_TRUE(back) << diagnostics();
  // The wait above lasts up to 25 seconds, longer than this limit, so a slow recovery fails here
  // and not as a tunnel that never came back. WireGuard's timers ask for a new handshake after 15
  // seconds without an answer (10 + 5), which leaves 7 to spare.
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 22s);
}

} // namespace
