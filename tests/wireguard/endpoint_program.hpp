// What the small WireGuard endpoint programs over our protocol library share
// (the interop test driver, and the benchmark's responder): failing with a
// message, key arguments, running `ip`, a named TUN device with its address
// and MTU, and a stop flag raised by SIGTERM or SIGINT.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/process.hpp"
#include "wireguard/session.hpp"

namespace endpoint_program {

inline const char* program_name = "wireguard endpoint";
inline std::atomic<bool> stopping{false};

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
  std::exit(2);
}

inline velk_wireguard::Key key_arg(const std::string& text) {
  auto bytes = velk_lib::base64::decode(text);
  if (!bytes || bytes->size() != 32) fail("bad key " + text);
  return velk_wireguard::Key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

inline void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = velk_lib::process::run(argv);
  if (!r || !r->success()) fail("ip failed: " + velk_lib::process::command_line(argv));
}

inline void stop_on_signals() {
  std::signal(SIGTERM, [](int) { stopping = true; });
  std::signal(SIGINT, [](int) { stopping = true; });
}

// A non-blocking TUN device of that name, with the address (CIDR text), the
// MTU and up; with offload, reads and writes carry a virtio-net header and
// TCP segments come large (velk_lib's tun/offload).
inline int open_tun(const std::string& name, const std::string& address, int mtu, bool offload = false) {
  const int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) fail("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(tun, TUNSETIFF, &ifr) < 0) fail("TUNSETIFF");
  if (offload && ioctl(tun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) < 0)
    fail("TUNSETOFFLOAD");
  ip({"address", "add", address, "dev", name});
  ip({"link", "set", name, "mtu", std::to_string(mtu), "up"});
  return tun;
}

// A non-blocking UDP socket on the IPv4 wildcard and that port (0: any),
// with room for bursts.
inline int open_udp(std::uint16_t port) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) fail("bind");
  const int socket_buffer = 4 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &socket_buffer, sizeof socket_buffer);
  setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &socket_buffer, sizeof socket_buffer);
  return udp;
}

inline velk_wireguard::SessionConfig session_config(const std::string& private_key,
                                                    const std::string& peer_key, std::uint32_t index) {
  velk_wireguard::SessionConfig config;
  config.private_key = key_arg(private_key);
  auto peer = key_arg(peer_key);
  std::copy(peer.span().begin(), peer.span().end(), config.peer_public_key.begin());
  config.index = index;
  return config;
}

} // namespace endpoint_program
