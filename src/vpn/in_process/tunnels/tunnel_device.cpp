// TUN device and UDP socket creation with the kernel's own interfaces (ioctl
// on /dev/net/tun and on an AF_INET control socket), no host programs.
#include "vpn/in_process/tunnels/tunnel_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk_lib::vpn::in_process::tunnel {

namespace {

// 4 << 20 is 4,194,304 bytes (4 MiB). It is an int because setsockopt reads these options as one.
constexpr int k_socket_buffer = 4 << 20;

std::string system_error_text(int error) { return std::strerror(error); }

// The ifreq address fields are generic sockaddr slots, so the IPv4 form is built apart and copied
// over as bytes. to_uint gives host order, hence htonl.
void put_ipv4(sockaddr& into, const boost::asio::ip::address_v4& address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address.to_uint());
  std::memcpy(&into, &sin, sizeof sin);
}

} // namespace

std::expected<TunDevice, std::string> create_tun(const boost::asio::ip::address_v4& address, unsigned mtu,
                                                 bool offload) {
  // Reads errno when called, so it has to follow the failing call directly, with no other system
  // call in between.
  auto failed = [](const char* what) {
    return std::unexpected(fmt::format("tun create: {}: {}", what, system_error_text(errno)));
  };
  // The device is not made persistent, so it lives as long as this descriptor: an early return
  // below closes it and the kernel removes the interface.
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun) return failed("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) {
    if (!offload) return failed("TUNSETIFF");
    // The cleared flag also goes into the result, so the caller knows that packets of this device
    // carry no header.
    offload = false;
    ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return failed("TUNSETIFF");
  }
  // Without the offload flags the header stays, always empty: still sound.
  if (offload) ::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);

  ifreq named{};
  if (::ioctl(tun.get(), TUNGETIFF, &named) < 0)
    return std::unexpected(fmt::format("tun name: {}", system_error_text(errno)));
  std::string name(named.ifr_name, strnlen(named.ifr_name, IFNAMSIZ));

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return failed("control socket");
  ifreq req{};
  // The requests below share this name. Address, netmask, MTU and flags overlap in one union
  // inside ifreq, so each step fills its field just before its ioctl.
  std::memcpy(req.ifr_name, named.ifr_name, IFNAMSIZ);
  put_ipv4(req.ifr_addr, address);
  if (::ioctl(control.get(), SIOCSIFADDR, &req) < 0) return failed("set address");
  put_ipv4(req.ifr_netmask, boost::asio::ip::address_v4::broadcast()); // 255.255.255.255
  if (::ioctl(control.get(), SIOCSIFNETMASK, &req) < 0) return failed("set netmask");
  req.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(control.get(), SIOCSIFMTU, &req) < 0) return failed("set mtu");
  // Reads the current flags first because the set call replaces the whole set; OR-ing keeps those
  // already there.
  if (::ioctl(control.get(), SIOCGIFFLAGS, &req) < 0) return failed("get flags");
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(control.get(), SIOCSIFFLAGS, &req) < 0) return failed("set up");
  return TunDevice{std::move(tun), std::move(name), offload};
}

std::expected<Fd, std::string> open_udp(const boost::asio::ip::udp::endpoint& towards) {
  const bool v6 = towards.address().is_v6();
  Fd sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(fmt::format("udp bind: {}", system_error_text(errno)));
  // Port 0 lets the system choose. The family has to match the socket's, or bind fails.
  const boost::asio::ip::udp::endpoint any(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), 0);
  if (::bind(sock.get(), any.data(), static_cast<socklen_t>(any.size())) < 0)
    return std::unexpected(fmt::format("udp bind: {}", system_error_text(errno)));
  // Room for bursts: a peer sending at full speed overruns the default
  // buffer long before the loop falls behind on average.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    // The FORCE form may exceed the system-wide limit but needs CAP_NET_ADMIN. Without it the
    // plain option applies, capped at that limit; a failure there is ignored, as the socket still
    // works with a smaller buffer.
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
