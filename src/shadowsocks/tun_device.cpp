#include "shadowsocks/tun_device.hpp"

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

namespace velk_shadowsocks {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

void put_ipv4(sockaddr& sa, std::uint32_t host_order) {
  auto* in = reinterpret_cast<sockaddr_in*>(&sa);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(host_order);
}

constexpr int k_tun_mtu = 65535;

std::uint32_t mask_of(unsigned length) { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }

} // namespace

std::expected<TunDevice, std::string> TunDevice::open(const TunLocalConfig& local) {
  const auto fail = [&](std::string_view what, int err) {
    return std::unexpected(fmt::format("tun device {}: {}: {}", local.interface_name, what, errno_text(err)));
  };
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open /dev/net/tun", errno);

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, local.interface_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot create the device", err);
  }
  TunDevice device(fd, ifr.ifr_name, 1500);
  // Checksums and segmentation left to the device: the kernel hands over
  // TCP segments without computing their checksums, and takes them back
  // without checking them, for the service only rewrites headers (keeping
  // the pending checksum right). Without it every byte relayed is summed
  // twice more. A kernel that refuses still works, with the header in front.
  device.offloads_ = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN) == 0;

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("cannot configure", errno);
  const auto configure = [&](unsigned long request, ifreq& req,
                             std::string_view what) -> std::expected<void, std::string> {
    if (::ioctl(sock, request, &req) < 0) return fail(what, errno);
    return {};
  };
  std::expected<void, std::string> step;
  ifreq req{};
  std::strncpy(req.ifr_name, device.name_.c_str(), IFNAMSIZ - 1);

  put_ipv4(req.ifr_addr, local.address.address.to_uint());
  step = configure(SIOCSIFADDR, req, "cannot set the address");
  if (step && local.destination) {
    put_ipv4(req.ifr_dstaddr, local.destination->address.to_uint());
    step = configure(SIOCSIFDSTADDR, req, "cannot set the destination");
  }
  if (step) {
    // With a peer address the prefix is the destination's (as "peer a/len").
    const unsigned length = local.destination ? local.destination->length : local.address.length;
    put_ipv4(req.ifr_netmask, mask_of(length));
    step = configure(SIOCSIFNETMASK, req, "cannot set the netmask");
  }
  if (step) {
    // Nothing that enters the device leaves the machine as it is: TCP ends in
    // our local listener and UDP payloads are re-sent by the relay. A large
    // MTU lets the kernel hand over whole 64 KiB segments instead of 1500-byte
    // packets, which saves most of the per-packet work.
    req.ifr_mtu = k_tun_mtu;
    if (::ioctl(sock, SIOCSIFMTU, &req) < 0) {
      step = configure(SIOCGIFMTU, req, "cannot read the MTU");
      if (step) device.mtu_ = req.ifr_mtu;
    } else {
      device.mtu_ = k_tun_mtu;
    }
  }
  if (step) {
    step = configure(SIOCGIFFLAGS, req, "cannot read the flags");
    if (step) {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
      step = configure(SIOCSIFFLAGS, req, "cannot bring it up");
    }
  }
  ::close(sock);
  if (!step) return std::unexpected(step.error());
  return device;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      mtu_(other.mtu_),
      offloads_(other.offloads_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    mtu_ = other.mtu_;
    offloads_ = other.offloads_;
  }
  return *this;
}

TunDevice::~TunDevice() { close(); }

int TunDevice::release() { return std::exchange(fd_, -1); }

void TunDevice::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

} // namespace velk_shadowsocks
