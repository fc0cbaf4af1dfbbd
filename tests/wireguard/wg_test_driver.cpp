// A small WireGuard endpoint for interop tests: one TUN device, one UDP
// socket and our session between them, driven by poll() with a 250 ms timer
// tick. It writes its counters to a file after every tick so the test can
// compare them with the other implementation's.
//
//   wg_test_driver --tun NAME --address 10.99.0.2/24 --mtu 1420
//                  --private KEY --peer KEY [--psk KEY] [--keepalive SECS]
//                  --endpoint IP:PORT [--listen-port PORT] [--no-initiate]
//                  --stats FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/process.hpp"
#include "endpoint_program.hpp"
#include "wireguard/session.hpp"

using namespace endpoint_program;

// Builds a session from the command-line options, then loops until it is told to stop. Packets
// read from the TUN device are encapsulated and sent to one fixed endpoint; datagrams from that
// endpoint are decapsulated and written to the device. Everything runs on one thread and the
// session calls share out_buf, so each result must be sent or written before the next call. The
// rx, tx and errors counters are updated along the way and reach the stats file through
// write_stats.
int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // A last option without a value is dropped, so a trailing "--stats" is reported as missing by
  // the check below. A repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--no-initiate")
      opt[name] = "1";
    else if (i + 1 < argc)
      opt[name] = argv[++i];
  }
  for (const char* required : {"--tun", "--address", "--private", "--peer", "--endpoint", "--stats"})
    if (!opt.count(required)) fail(std::string("missing ") + required);
  const int mtu = opt.count("--mtu") ? std::stoi(opt["--mtu"]) : 1420;

  program_name = "wg_test_driver";
  stop_on_signals();

  const int tun = open_tun(opt["--tun"], opt["--address"], mtu);

  const std::string endpoint_text = opt["--endpoint"];
  const auto colon = endpoint_text.rfind(':');
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint_text.substr(colon + 1))));
  // inet_pton accepts only a numeric IPv4 address here, so a host name or an IPv6 address ends in
  // "bad endpoint".
  if (inet_pton(AF_INET, endpoint_text.substr(0, colon).c_str(), &endpoint.sin_addr) != 1)
    fail("bad endpoint");

  const int udp =
      open_udp(static_cast<std::uint16_t>(opt.count("--listen-port") ? std::stoi(opt["--listen-port"]) : 0));
  auto config = session_config(opt["--private"], opt["--peer"], 0x5eed);
  if (opt.count("--psk")) config.preshared_key = key_arg(opt["--psk"]);
  if (opt.count("--keepalive"))
    config.persistent_keepalive = static_cast<std::uint16_t>(std::stoi(opt["--keepalive"]));
  velk_wireguard::Session session(config);

  // The extra 64 bytes hold what WireGuard adds to a packet: 32 bytes of header and tag and up to
  // 15 of padding. An MTU of 1420 gives 1564 bytes, one of 9000 gives 9064.
  const std::size_t buffer_size = std::max(mtu, 1500) + 64;
  std::vector<std::uint8_t> tun_buf(buffer_size), recv_buf(buffer_size), out_buf(buffer_size);
  std::uint64_t rx = 0, tx = 0, errors = 0;

  // Sends wait for room in the socket buffer, as an asynchronous send would,
  // so the counters are not thrown off by our own drops.
  auto send = [&](std::span<const std::uint8_t> p) {
    // At most 50 waits of 100 ms, so about 5 s; after that the packet is dropped and not added to
    // tx.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (sendto(udp, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) >= 0) {
        tx += p.size();
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd out{udp, POLLOUT, 0};
      poll(&out, 1, 100);
    }
  };
  auto report = [&](const velk_wireguard::Result& r, const char* where) {
    if (r.action == velk_wireguard::Action::error) {
      ++errors;
      std::fprintf(stderr, "wg_test_driver: %s: %s\n", where,
                   std::string(velk_wireguard::error_name(r.error)).c_str());
    }
  };
  auto write_stats = [&] {
    // The text goes to a temporary file that is renamed over the real one, so a reader never sees
    // a half-written line. The inner block matters: it closes the stream, and so flushes it,
    // before the rename.
    const std::string tmp = opt["--stats"] + ".tmp";
    {
      std::ofstream f(tmp);
      // One line: bytes received, bytes sent, 1 once there has been a handshake, initiations sent,
      // errors. After a single unanswered 148-byte initiation it reads "0 148 0 1 0".
      f << rx << ' ' << tx << ' ' << (session.time_since_last_handshake() ? 1 : 0) << ' '
        << session.stats().initiations_sent << ' ' << errors << '\n';
    }
    std::rename(tmp.c_str(), opt["--stats"].c_str());
  };

  if (!opt.count("--no-initiate")) {
    auto r = session.format_handshake_initiation(out_buf);
    if (r.action == velk_wireguard::Action::write_to_network) send(r.packet);
  }
  write_stats();

  // Already due, so the first pass of the loop runs the timers at once.
  auto next_tick = std::chrono::steady_clock::now();
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      auto r = session.update_timers(out_buf);
      report(r, "update_timers");
      if (r.action == velk_wireguard::Action::write_to_network) send(r.packet);
      write_stats();
      // Counted from now, not from the missed deadline, so a late pass causes no burst of catch-up
      // ticks: a tick due at 250 ms but run at 400 ms is followed by one at 650 ms.
      next_tick = now + std::chrono::milliseconds(250);
    }
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
    // A signal interrupts poll() with an error; going back to the top checks stopping again.
    if (poll(fds, 2, static_cast<int>(std::max<long>(wait, 0))) < 0) continue;
    if (fds[0].revents & POLLIN) {
      // The limit of 64 packets keeps a busy device from starving the socket and the timers. The
      // descriptor must be non-blocking, or the read after the last packet would hang the loop.
      for (int i = 0; i < 64; ++i) {
        ssize_t n = read(tun, tun_buf.data(), tun_buf.size());
        if (n <= 0) break;
        auto r = session.encapsulate(std::span(tun_buf.data(), static_cast<std::size_t>(n)), out_buf);
        report(r, "encap");
        if (r.action == velk_wireguard::Action::write_to_network) send(r.packet);
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(udp, recv_buf.data(), recv_buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Unlike the device read above, 0 does not end the loop, because an empty UDP datagram is
        // valid.
        if (n < 0) break;
        rx += static_cast<std::uint64_t>(n);
        // Both sides are in network byte order, so they compare directly. The datagram has already
        // been added to rx.
        if (from.sin_addr.s_addr != endpoint.sin_addr.s_addr || from.sin_port != endpoint.sin_port) continue;
        auto r = session.decapsulate(std::span(recv_buf.data(), static_cast<std::size_t>(n)), out_buf);
        report(r, "decap");
        // One datagram can lead to several packets to send. Empty input asks the session for the
        // next one, until the result is something else, which may still be a packet for the
        // tunnel.
        while (r.action == velk_wireguard::Action::write_to_network) {
          send(r.packet);
          r = session.decapsulate({}, out_buf);
          report(r, "decap");
        }
        if (r.action == velk_wireguard::Action::write_to_tunnel_v4 ||
            r.action == velk_wireguard::Action::write_to_tunnel_v6)
          if (write(tun, r.packet.data(), r.packet.size()) < 0) std::perror("wg_test_driver: tun write");
      }
    }
  }
  // Adds the traffic handled since the last tick, which the file does not yet show.
  write_stats();
  return 0;
}
