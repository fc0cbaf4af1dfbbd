// The WireGuard tunnel's TUN device (opened by src/tun) and its UDP socket,
// with the kernel's own interfaces, no host programs.
#include "vpn/in_process/tunnels/wireguard/tunnel_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk_lib::vpn::in_process::tunnel {

namespace {

constexpr int k_socket_buffer = 4 << 20;

std::string system_error_text(int error) { return std::strerror(error); }

} // namespace

std::expected<velk_tun::Device, std::string> create_tun(const boost::asio::ip::address_v4& address,
                                                        unsigned mtu, bool offload) {
  velk_tun::DeviceConfig config; // no name: the kernel picks one
  config.address = address;
  config.prefix_length = 32;
  config.mtu = static_cast<int>(mtu);
  config.vnet_header = offload;
  config.plain_if_refused = true;
  config.offload_flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  config.wording = velk_tun::Wording::terse;
  return velk_tun::Device::open(config);
}

std::expected<Fd, std::string> open_udp(const boost::asio::ip::udp::endpoint& towards) {
  const bool v6 = towards.address().is_v6();
  Fd sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(fmt::format("udp bind: {}", system_error_text(errno)));
  const boost::asio::ip::udp::endpoint any(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), 0);
  if (::bind(sock.get(), any.data(), static_cast<socklen_t>(any.size())) < 0)
    return std::unexpected(fmt::format("udp bind: {}", system_error_text(errno)));
  // Room for bursts: a peer sending at full speed overruns the default
  // buffer long before the loop falls behind on average.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(sock.get(), SOL_SOCKET, forced, &k_socket_buffer, sizeof k_socket_buffer) < 0)
      ::setsockopt(sock.get(), SOL_SOCKET, option, &k_socket_buffer, sizeof k_socket_buffer);
  }
  const int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(system_error_text(errno));
  return sock;
}

} // namespace velk_lib::vpn::in_process::tunnel
