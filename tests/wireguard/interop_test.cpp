// Our WireGuard against wireguard-go. Two network namespaces joined by a veth
// pair: wireguard-go (configured with `wg`) is the server in one, our test
// driver (TUN device + UDP socket + our session) the client in the other.
// Traffic crosses the tunnel both ways; counters are compared with what the
// other implementation reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "util/text.hpp"
#include "wireguard_go.hpp"

namespace {

using velk_test::read_file;

using namespace std::chrono_literals;
using velk_test::Background;
using velk_test::NetNamespace;
using velk_test::wait_until;

constexpr const char* server_lan = "192.168.77.1";
constexpr const char* client_lan = "192.168.77.2";
constexpr const char* server_tunnel = "10.99.0.1";
// The port is fixed so that start() can tell the server where the client listens before the driver
// exists.
constexpr int client_port = 51821;
using velk_test::wireguard_go::counter_slack;
using velk_test::wireguard_go::KeyPair;
using velk_test::wireguard_go::make_keys;
using velk_test::wireguard_go::server_port;

// A preshared key has the same form as a private key, 32 bytes in base64, so a freshly made
// private key serves as one. Two calls give two different keys, which the mismatch case in
// PresharedKey relies on.
std::string psk_text() { return make_keys().private_b64; }

// The fields follow the order of the numbers in the driver's stats file, which stats() reads by
// position. Adding a field means changing the reader there and the writer in the driver together.
struct DriverStats {
  std::uint64_t rx = 0, tx = 0;
  bool handshake = false;
  std::uint64_t initiations = 0, errors = 0;
};

struct Options {
  std::optional<std::string> server_psk, client_psk;
  bool client_initiates = true;
  // 1420 is the usual WireGuard MTU: 1500 less 40 for an outer IPv6 header, 8 for UDP and 32 for
  // the transport header and tag.
  int mtu = 1420;
};

class Interop : public ::testing::Test {
protected:
  void SetUp() override {
    VELK_REQUIRE_ROOT();
    auto s = NetNamespace::create("wgs");
    auto c = NetNamespace::create("wgc");
    // Both namespaces are checked before either result is dereferenced below.
    ASSERT_TRUE(s && c);
    server_ns.emplace(std::move(*s));
    client_ns.emplace(std::move(*c));
    const std::string veth_s = velk_test::unique_name("vs"), veth_c = velk_test::unique_name("vc");
    // Both ends are created directly inside their namespaces, so nothing has to be moved or
    // cleaned up in the namespace the test itself runs in.
    ASSERT_TRUE(must({"ip", "link", "add", veth_s, "netns", server_ns->name(), "type", "veth", "peer", "name",
                      veth_c, "netns", client_ns->name()}));
    ASSERT_TRUE(in(*server_ns, {"ip", "addr", "add", std::string(server_lan) + "/24", "dev", veth_s}));
    ASSERT_TRUE(in(*server_ns, {"ip", "link", "set", veth_s, "up"}));
    ASSERT_TRUE(in(*client_ns, {"ip", "addr", "add", std::string(client_lan) + "/24", "dev", veth_c}));
    ASSERT_TRUE(in(*client_ns, {"ip", "link", "set", veth_c, "up"}));
    // No IPv6 on the client: its router and listener messages would start
    // handshakes of our own and blur which side began one.
    ASSERT_TRUE(in(*client_ns, {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    // The default setting reaches interfaces made later, such as the driver's TUN device; this one
    // reaches those that already exist, such as the veth end.
    ASSERT_TRUE(in(*client_ns, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
    // The interface names are chosen last. An empty server_if therefore tells TearDown that setup
    // stopped early and there is no socket to remove.
    server_if = velk_test::unique_name("wgs");
    client_if = velk_test::unique_name("wgc");
  }

  void TearDown() override {
    // The processes go before the namespaces they run in. The control socket lives in the file
    // system, which a network namespace does not isolate, so it has to be removed by hand.
    // GoogleTest also calls this after a failed SetUp, hence the tolerance for members that were
    // not filled.
    driver.reset();
    server.reset();
    if (!server_if.empty()) std::filesystem::remove(velk_test::wireguard_go::socket_path(server_if));
    client_ns.reset();
    server_ns.reset();
  }

  // Failure is recorded here, with the command line and its error output, and also returned, so
  // that a caller can stop with ASSERT_TRUE. The error comes from r.error() when there is no
  // result at all, and from the command's stderr when it ran and failed.
  static bool must(const std::vector<std::string>& argv) {
    auto r = velk_lib::process::run(argv);
    if (!r || !r->success()) {
      ADD_FAILURE() << velk_lib::process::command_line(argv) << ": " << (r ? r->err : r.error());
      return false;
    }
    return true;
  }
  static bool in(const NetNamespace& ns, std::vector<std::string> argv) {
    auto full = ns.exec_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return must(full);
  }

  // Starts the server first and then the driver, with new keys on each call. The assertions return
  // only from this function, so a test must check HasFatalFailure() afterwards. To call it again
  // in one test, first stop both processes and remove the stats file, as PresharedKey does.
  void start(const Options& o) {
    const KeyPair server_keys = make_keys();
    client_keys = make_keys();
    std::optional<std::string> peer_endpoint;
    if (!o.client_initiates) peer_endpoint = std::string(client_lan) + ":" + std::to_string(client_port);
    velk_test::wireguard_go::start(server_ns->exec_prefix(), tmp.path(),
                                   {.interface = server_if,
                                    .private_b64 = server_keys.private_b64,
                                    .peer_public_b64 = client_keys.public_b64,
                                    .psk = o.server_psk,
                                    .peer_endpoint = peer_endpoint,
                                    .mtu = o.mtu},
                                   server);
    if (HasFatalFailure()) return;

    std::vector<std::string> d = client_ns->exec_prefix();
    d.insert(d.end(),
             {WG_TEST_DRIVER, "--tun", client_if, "--address", "10.99.0.2/24", "--mtu", std::to_string(o.mtu),
              "--private", client_keys.private_b64, "--peer", server_keys.public_b64, "--endpoint",
              std::string(server_lan) + ":" + std::to_string(server_port), "--listen-port",
              std::to_string(client_port), "--stats", (tmp / "stats").string()});
    if (o.client_psk) d.insert(d.end(), {"--psk", *o.client_psk});
    if (!o.client_initiates) d.push_back("--no-initiate");
    driver = std::make_unique<Background>(d, tmp / "driver.log");
    ASSERT_TRUE(driver->started());
    // The appearance of the stats file is the sign that the driver is running. A file left by an
    // earlier driver would end this wait at once.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp / "stats"); }, 5s))
        << read_file(tmp / "driver.log");
  }

  DriverStats stats() {
    // If the file is missing or cut short, extraction fails and the remaining fields stay at zero
    // and false, so callers see a failed expectation and not garbage.
    DriverStats s;
    std::ifstream f(tmp / "stats");
    f >> s.rx >> s.tx >> s.handshake >> s.initiations >> s.errors;
    return s;
  }

  // wireguard-go's received and sent bytes for our peer.
  std::pair<std::uint64_t, std::uint64_t> server_transfer() {
    return velk_test::wireguard_go::transfer(server_ns->exec_prefix(), server_if);
  }

  bool ping(const NetNamespace& from, const std::string& to, const std::vector<std::string>& extra = {}) {
    auto argv = from.exec_prefix();
    // Extra arguments come after these, so a later "-c 1" overrides the count of 3. Without a
    // deadline option ping succeeds if at least one reply arrives, so losing an echo while the
    // handshake runs does not fail the test.
    argv.insert(argv.end(), {"ping", "-c", "3", "-i", "0.2", "-W", "2"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(to);
    auto r = velk_lib::process::run(argv, {.timeout = 15s});
    return r && r->success();
  }

  std::string diagnostics() {
    // The logs are read when this is called. Streamed after an assertion, it runs only if that
    // assertion fails.
    return "driver:\n" + read_file(tmp / "driver.log") + "\nwireguard-go:\n" +
           read_file(tmp / "wireguard-go.log");
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text << "\n";
  }

  // Members are destroyed in reverse order, so the directory outlives the processes that write
  // their logs into it.
  velk_test::TempDir tmp;
  std::optional<NetNamespace> server_ns, client_ns;
  std::string server_if, client_if;
  KeyPair client_keys;
  std::unique_ptr<Background> server, driver;
};

TEST_F(Interop, PingTcpBothWaysAndCountersAgree) {
  start({});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ping(*client_ns, server_tunnel)) << diagnostics();
  EXPECT_TRUE(stats().handshake);
  {
    // Without loss both sides count the same datagrams (handshake included),
    // up to a handshake message or keepalive in flight.
    std::this_thread::sleep_for(300ms);
    auto [server_rx, server_tx] = server_transfer();
    auto ours = stats();
    // The counters are unsigned, so they are converted before subtracting; otherwise a server
    // count one higher than ours would wrap to a huge difference.
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(ours.tx) - static_cast<std::int64_t>(server_rx)),
              counter_slack)
        << "ours tx " << ours.tx << ", server rx " << server_rx;
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(ours.rx) - static_cast<std::int64_t>(server_tx)),
              counter_slack)
        << "ours rx " << ours.rx << ", server tx " << server_tx;
    // A default ping carries 56 bytes, plus 8 of ICMP and 20 of IP: 84, padded to 96, plus 32 of
    // WireGuard gives 128. With the 148-byte initiation the minimum is 532.
    EXPECT_GE(ours.tx, 148u + 3 * 128u); // initiation and three echo requests
  }

  // Full-MTU packets: 1420 bytes of IP, not fragmented.
  EXPECT_TRUE(ping(*client_ns, server_tunnel, {"-s", "1392", "-M", "do"})) << diagnostics();
  // 1392 + 8 + 20 is exactly 1420. One byte more exceeds the device MTU, and "-M do" forbids
  // fragmenting it.
  EXPECT_FALSE(ping(*client_ns, server_tunnel, {"-s", "1393", "-M", "do", "-c", "1"}));

  // 4 MiB each way over TCP, checked byte for byte.
  std::string data(4 << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one in each 4 KiB
  // block, so a swapped or repeated neighbouring block does not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  write(tmp / "data", data);
  // write() ends the file with a newline, so the expected content needs it too.
  data += "\n";
  {
    auto argv = server_ns->exec_prefix();
    argv.insert(argv.end(), {"socat", "-u", "OPEN:" + (tmp / "data").string(), "TCP-LISTEN:5001,reuseaddr"});
    Background source(argv, tmp / "socat1.log");
    // Gives socat time to listen; the client's retry=10 covers a slower start.
    std::this_thread::sleep_for(300ms);
    auto get = client_ns->exec_prefix();
    get.insert(get.end(), {"socat", "-u", std::string("TCP:") + server_tunnel + ":5001,retry=10",
                           "CREATE:" + (tmp / "down").string()});
    auto r = velk_lib::process::run(get, {.timeout = 60s});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error()) << diagnostics();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 4 MiB strings.
    EXPECT_TRUE(read_file(tmp / "down") == data) << "download differs";
  }
  {
    auto argv = server_ns->exec_prefix();
    argv.insert(argv.end(), {"socat", "-u", "TCP-LISTEN:5002,reuseaddr", "CREATE:" + (tmp / "up").string()});
    Background sink(argv, tmp / "socat2.log");
    std::this_thread::sleep_for(300ms);
    auto put = client_ns->exec_prefix();
    put.insert(put.end(), {"socat", "-u", "OPEN:" + (tmp / "data").string(),
                           std::string("TCP:") + server_tunnel + ":5002,retry=10"});
    auto r = velk_lib::process::run(put, {.timeout = 60s});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
    // The sending socat can exit while the receiver is still writing its last bytes, so the size
    // is awaited before the contents are compared.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(tmp / "up") >= data.size(); }, 10s));
    EXPECT_TRUE(read_file(tmp / "up") == data) << "upload differs";
  }

  // After bulk TCP the sender's count may exceed the receiver's by the
  // datagrams the receiving socket dropped at full speed; what arrived here
  // is exactly what wireguard-go sent (our socket buffer is large).
  std::this_thread::sleep_for(500ms);
  auto [server_rx, server_tx] = server_transfer();
  auto ours = stats();
  EXPECT_GT(ours.rx, 4u << 20);
  EXPECT_LE(std::llabs(static_cast<std::int64_t>(ours.rx) - static_cast<std::int64_t>(server_tx)),
            counter_slack)
      << "ours rx " << ours.rx << ", server tx " << server_tx;
  EXPECT_GE(ours.tx + counter_slack, server_rx);
  EXPECT_EQ(ours.errors, 0u) << diagnostics();
}

TEST_F(Interop, ServerStartsTheHandshake) {
  start({.client_initiates = false});
  if (HasFatalFailure()) return;
  // This ping makes wireguard-go send the initiation, which it can do only because start() gave it
  // the client's endpoint.
  ASSERT_TRUE(ping(*server_ns, "10.99.0.2")) << diagnostics();
  auto s = stats();
  EXPECT_TRUE(s.handshake);
  EXPECT_EQ(s.initiations, 0u); // we only answered
  EXPECT_TRUE(ping(*client_ns, server_tunnel)) << diagnostics();
}

TEST_F(Interop, PresharedKey) {
  const std::string psk = psk_text();
  struct Case {
    const char* name;
    std::optional<std::string> server, client;
    bool works;
  };
  // The preshared key is mixed in with the handshake response. In the mismatched cases the client
  // cannot open that response, so no session forms and both the ping and the handshake flag must
  // be false.
  const Case cases[] = {
      {"same on both sides", psk, psk, true},
      {"different keys", psk, psk_text(), false},
      {"only the server has one", psk, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.server_psk = c.server, .client_psk = c.client});
    if (HasFatalFailure()) return;
    EXPECT_EQ(ping(*client_ns, server_tunnel), c.works) << diagnostics();
    EXPECT_EQ(stats().handshake, c.works);
    // The next case reuses the same interface names and paths. Both processes must be gone and the
    // old stats file removed, or start() would take it for the new driver's.
    driver.reset();
    server.reset();
    std::filesystem::remove(tmp / "stats");
    std::filesystem::remove("/var/run/wireguard/" + server_if + ".sock");
  }
}

} // namespace
