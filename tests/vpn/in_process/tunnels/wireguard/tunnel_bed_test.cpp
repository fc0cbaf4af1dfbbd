// The WireGuard tunnel end to end in the network test bed: our tunnel in the
// client namespace, wireguard-go (configured with `wg`) in the server
// namespace, traffic to the internet namespace through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tunnel_bed.hpp"

namespace {

using namespace tunnel_bed;

TEST_F(TunnelBed, CarriesTrafficToTheInternetAndCountsIt) {
  start();
  if (HasFatalFailure()) return;
  // Through the tunnel the internet sees the server's address.
  ASSERT_TRUE(wait_until([&] { return http("/ip") == std::string(TestBed::server_addr); }, 10s))
      << diagnostics();
  auto ping = bed->run(Role::client,
                       {"ping", "-c", "3", "-i", "0.2", "-W", "2", std::string(TestBed::internet_host)});
  EXPECT_TRUE(ping && ping->success());
  expect_counters_agree("after ping");

  // Full-MTU packets (1420 bytes of IP) cross unfragmented; one byte more does not fit.
  auto full = bed->run(Role::client, {"ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "1392", "-M", "do",
                                      std::string(TestBed::internet_host)});
  EXPECT_TRUE(full && full->success()) << (full ? full->out + full->err : full.error());
  auto over = bed->run(Role::client, {"ping", "-c", "1", "-W", "1", "-s", "1393", "-M", "do",
                                      std::string(TestBed::internet_host)});
  EXPECT_FALSE(over && over->success());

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
  EXPECT_TRUE(s.local.starts_with("0.0.0.0:")) << s.local;

  expect_counters_agree("after the download");

  EXPECT_EQ(count_in_log("VPN: WireGuard initial handshake sent to 10.77.2.2:51820"), 1);
  EXPECT_EQ(count_in_log("VPN: WireGuard handshake complete — session established"), 1) << diagnostics();
  EXPECT_EQ(count_in_log("VPN: TUN device '" + s.device + "' addr=10.99.0.2 mtu=1420"), 1);

  // Routes first, then DNS; on stop the loop ends cleanly and undoing runs DNS first.
  client.reset();
  const std::string events = read_file(tmp / "events");
  EXPECT_EQ(events, "routes " + s.device + " 10.77.2.2\ndns 10.99.0.1\ndevice " + s.device +
                        "\nloop ended\ndns undone\nroutes undone\n");
  EXPECT_EQ(count_in_log("VPN: tunnel loop stopping"), 1);
  // The device went with the process.
  auto gone = bed->run(Role::client, {"ip", "link", "show", "dev", s.device});
  EXPECT_FALSE(gone && gone->success());
}

// Bulk TCP both ways, with the device handing over large segments for the
// loop to cut (the default) and with the plain packet-per-read device: every
// byte arrives and the counters match wireguard-go's. Sending at full speed
// (data up, acknowledgements down) overruns wireguard-go's socket buffer
// whenever it is not scheduled for a moment (the namespace's default buffer,
// which cannot be raised there), so on that side a datagram may count as
// sent only; what we received is checked exactly.
TEST_F(TunnelBed, BulkBothWaysWithDeviceOffloadOnAndOff) {
  const std::string upload = (tmp / "upload").string();
  {
    std::ofstream out(upload, std::ios::binary);
    for (std::size_t k = 0; k < 4000000; ++k) out.put(static_cast<char>(k * 13 % 256));
  }
  for (const char* offload : {"on", "off"}) {
    SCOPED_TRACE(std::string("offload ") + offload);
    start_afresh({.extra = {"--offload", offload}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return http("/ip") == std::string(TestBed::server_addr); }, 10s))
        << diagnostics();

    const auto body = http("/bytes/4000000", 30s);
    ASSERT_TRUE(body) << diagnostics();
    ASSERT_EQ(body->size(), 4000000u);
    for (std::size_t k = 0; k < body->size(); ++k) ASSERT_EQ((*body)[k], TestBed::pattern_byte(k)) << k;
    expect_counters_agree("after the download", Sent::maybe_lost);

    auto sent = bed->run(
        Role::client,
        {"curl", "-sS", "--max-time", "30", "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
         "--data-binary", "@" + upload, "http://" + std::string(TestBed::internet_host) + "/sink"},
        {.timeout = 35s});
    ASSERT_TRUE(sent && sent->success()) << (sent ? sent->err : sent.error()) << diagnostics();
    EXPECT_EQ(sent->out, "4000000");
    expect_counters_agree("after the upload", Sent::maybe_lost);
  }
}

// A UDP socket in a namespace of the bed, bound to address:port, with
// buffers large enough that the test's own ends never drop a datagram.
int udp_socket_in(const std::string& netns, std::string_view address, std::uint16_t port) {
  int fd = -1;
  std::thread inside([&] {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(address).c_str(), &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  inside.join();
  return fd;
}

// Datagrams the kernel of a namespace dropped for a full socket buffer.
std::uint64_t receive_buffer_drops(TestBed& bed, Role role) {
  auto nstat = bed.run(role, {"nstat", "-az", "UdpRcvbufErrors"});
  std::istringstream in(nstat ? nstat->out : "");
  std::string word;
  std::uint64_t n = 0;
  while (in >> word)
    if (word == "UdpRcvbufErrors") in >> n;
  return n;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

// Numbered datagrams across the tunnel, both ways, in bursts of 48 full
// packets, so that each burst is sealed or opened as one batch (large
// enough to go to crypto threads where the loop has them; the session tests
// run batches on several): they arrive in order, none lost, with the
// offloads (device and socket) on and off. The one place that may drop is
// wireguard-go's socket (its buffer cannot be raised in the namespace), and
// only what its kernel counts as dropped there.
TEST_F(TunnelBed, NumberedDatagramsArriveInOrderBothWays) {
  auto both_ways = [&] {
    ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
    const std::string client_ns = bed->exec_prefix(Role::client).back();
    const std::string internet_ns = bed->exec_prefix(Role::internet).back();
    const Fd near{udp_socket_in(client_ns, "10.99.0.2", 5311)};
    const Fd far{udp_socket_in(internet_ns, TestBed::internet_host, 5312)};
    ASSERT_GE(near.fd, 0);
    ASSERT_GE(far.fd, 0);
    // The far end answers the address it sees: the server's, translated.
    sockaddr_in far_address{}, near_seen{};
    {
      socklen_t len = sizeof far_address;
      ::getsockname(far, reinterpret_cast<sockaddr*>(&far_address), &len);
      const char hello = 'h';
      ASSERT_EQ(
          ::sendto(near, &hello, 1, 0, reinterpret_cast<const sockaddr*>(&far_address), sizeof far_address),
          1);
      pollfd ready{far, POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 5000), 1) << diagnostics();
      char got = 0;
      len = sizeof near_seen;
      ASSERT_EQ(::recvfrom(far, &got, 1, 0, reinterpret_cast<sockaddr*>(&near_seen), &len), 1);
    }
    constexpr std::uint32_t k_count = 20000, k_burst = 48;
    for (const bool up : {true, false}) {
      SCOPED_TRACE(up ? "up" : "down");
      const int from = up ? near : far, to = up ? far : near;
      const sockaddr_in destination = up ? far_address : near_seen;
      const std::uint64_t drops_before = receive_buffer_drops(*bed, Role::server);
      std::uint32_t received = 0, out_of_order = 0, skipped = 0;
      std::atomic<bool> sending = true;
      std::thread receiver([&] {
        std::vector<std::uint8_t> buffer(2048);
        std::uint32_t expected = 0;
        for (;;) {
          pollfd ready{to, POLLIN, 0};
          if (::poll(&ready, 1, 1000) <= 0) {
            if (!sending) break;
            continue;
          }
          std::uint32_t n = 0;
          if (::recv(to, buffer.data(), buffer.size(), 0) < static_cast<ssize_t>(sizeof n)) continue;
          std::memcpy(&n, buffer.data(), sizeof n);
          ++received;
          if (n < expected) ++out_of_order;
          if (n > expected) skipped += n - expected;
          expected = std::max(expected, n + 1);
        }
        skipped += k_count - expected; // the tail that never came
      });
      std::vector<std::uint8_t> datagram(1372, 0x42);
      std::size_t refused = 0;
      for (std::uint32_t n = 0; n < k_count; ++n) {
        std::memcpy(datagram.data(), &n, sizeof n);
        if (::sendto(from, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination) != static_cast<ssize_t>(datagram.size()))
          ++refused;
        if (n % k_burst == k_burst - 1) std::this_thread::sleep_for(2ms);
      }
      sending = false;
      receiver.join();
      EXPECT_EQ(refused, 0u);
      const std::uint64_t dropped_by_peer = receive_buffer_drops(*bed, Role::server) - drops_before;
      EXPECT_EQ(out_of_order, 0u);
      EXPECT_EQ(k_count - received, up ? dropped_by_peer : 0)
          << "lost " << k_count - received << ", wireguard-go dropped " << dropped_by_peer;
      EXPECT_EQ(skipped, k_count - received);
    }
    expect_counters_agree("after the datagrams", Sent::maybe_lost);
  };

  for (const char* offload : {"on", "off"}) {
    SCOPED_TRACE(std::string("offload ") + offload);
    start_afresh({.extra = {"--offload", offload}});
    if (HasFatalFailure()) return;
    both_ways();
    if (HasFatalFailure()) return;
  }
}

TEST_F(TunnelBed, PresharedKeys) {
  const std::string psk = make_keys().private_b64;
  struct Case {
    const char* name;
    std::optional<std::string> server, client;
    bool works;
  };
  const Case cases[] = {
      {"same key", psk, psk, true},
      {"empty text means none", std::nullopt, "", true},
      {"mismatched", psk, make_keys().private_b64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.server_psk = c.server, .client_psk = c.client});
    if (HasFatalFailure()) return;
    const bool through =
        wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, c.works ? 10s : 3s);
    EXPECT_EQ(through, c.works) << diagnostics();
    if (c.works)
      EXPECT_TRUE(wait_until([&] { return count_in_log("handshake complete") == 1; }, 2s));
    else
      EXPECT_EQ(count_in_log("handshake complete"), 0);
    client.reset();
    stop_server();
    std::filesystem::remove(tmp / "stats");
    std::filesystem::remove(tmp / "client.log");
    std::filesystem::remove(tmp / "events");
  }
}

TEST_F(TunnelBed, WrongServerKeyStaysUpWithoutHandshake) {
  start({.wrong_server_key = true});
  if (HasFatalFailure()) return;
  EXPECT_FALSE(http("/ip", 2s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client->running()) << diagnostics();
  EXPECT_EQ(count_in_log("handshake complete"), 0);
  EXPECT_EQ(count_in_log("VPN: WireGuard initial handshake sent to"), 1);
}

TEST_F(TunnelBed, ForeignDatagramIsCountedAndIgnored) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
  std::this_thread::sleep_for(300ms);
  const auto before = stats();
  const std::string port = before.local.substr(before.local.rfind(':') + 1);
  velk_lib::process::Options send;
  send.stdin_data = std::string(100, 'x');
  auto r = bed->run(Role::internet,
                    {"socat", "-u", "-", "UDP:" + std::string(TestBed::client_addr) + ":" + port}, send);
  ASSERT_TRUE(r && r->success());
  ASSERT_TRUE(wait_until([&] { return stats().rx >= before.rx + 100; }, 3s));
  EXPECT_EQ(stats().rx, before.rx + 100);
  EXPECT_EQ(count_in_log("VPN: decap:"), 0) << diagnostics(); // ignored, not decapsulated
  EXPECT_TRUE(http("/ip", 2s).has_value());
}

TEST_F(TunnelBed, Ipv6EndpointBindsTheIpv6Wildcard) {
  start({.ipv6_endpoint = true});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(stats().local.starts_with("[::]:")) << stats().local;
  EXPECT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s))
      << diagnostics();
}

TEST_F(TunnelBed, RecoversByItselfAfterTheServerRestarts) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
  stop_server();
  start_server(std::nullopt);
  if (HasFatalFailure()) return;
  const auto restarted = std::chrono::steady_clock::now();
  // Traffic keeps trying; the tunnel notices the silence and shakes hands again.
  const bool back = wait_until([&] { return http("/ip", 1s) == std::string(TestBed::server_addr); }, 25s);
  EXPECT_TRUE(back) << diagnostics();
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 22s);
}

} // namespace
