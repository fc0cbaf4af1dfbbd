#include "tun/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace velk_tun {

namespace {

using velk_lib::process::Fd;

struct StepTexts {
  const char* terse;
  const char* sentence;
};

// By Step.
constexpr StepTexts k_step_texts[] = {
    {"open /dev/net/tun", "cannot open /dev/net/tun"},
    {"TUNSETIFF", "cannot create the device"},
    {"TUNGETIFF", "cannot read the name"},
    {"control socket", "cannot configure"},
    {"set address", "cannot set the address"},
    {"set destination", "cannot set the destination"},
    {"set netmask", "cannot set the netmask"},
    {"set mtu", "cannot set the MTU"},
    {"get mtu", "cannot read the MTU"},
    {"get flags", "cannot read the flags"},
    {"set up", "cannot bring it up"},
};
static_assert(std::size(k_step_texts) == static_cast<std::size_t>(Step::up) + 1);

void put_ipv4(sockaddr& into, const boost::asio::ip::address_v4& address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address.to_uint());
  std::memcpy(&into, &sin, sizeof sin);
}

boost::asio::ip::address_v4 mask_of(unsigned length) {
  return boost::asio::ip::address_v4(length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(length, 32u)));
}

} // namespace

std::string failure_text(Wording wording, std::string_view name, Step step, std::string_view error) {
  const StepTexts& texts = k_step_texts[static_cast<std::size_t>(step)];
  if (wording == Wording::sentences) return fmt::format("tun device {}: {}: {}", name, texts.sentence, error);
  if (step == Step::name) return fmt::format("tun name: {}", error);
  return fmt::format("tun create: {}: {}", texts.terse, error);
}

std::expected<Device, std::string> Device::open(const DeviceConfig& config) {
  // errno as the failed call left it.
  const auto failed = [&](Step step) {
    return std::unexpected(failure_text(config.wording, config.name, step, std::strerror(errno)));
  };
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun) return failed(Step::open);
  bool vnet_header = config.vnet_header;
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet_header ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) {
    if (!vnet_header || !config.plain_if_refused) return failed(Step::attach);
    vnet_header = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return failed(Step::attach);
  }
  // A kernel that refuses the offloads still gives a sound device: the
  // header stays, asking for nothing.
  const bool offloads = vnet_header && config.offload_flags != 0 &&
                        ::ioctl(tun.get(), TUNSETOFFLOAD, config.offload_flags) == 0;

  ifreq named{};
  if (::ioctl(tun.get(), TUNGETIFF, &named) < 0) return failed(Step::name);
  Device device(std::move(tun), std::string(named.ifr_name, strnlen(named.ifr_name, IFNAMSIZ)));
  device.vnet_header_ = vnet_header;
  device.offloads_ = offloads;

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return failed(Step::control);
  ifreq req{};
  std::memcpy(req.ifr_name, named.ifr_name, IFNAMSIZ);
  put_ipv4(req.ifr_addr, config.address);
  if (::ioctl(control.get(), SIOCSIFADDR, &req) < 0) return failed(Step::address);
  if (config.destination) {
    put_ipv4(req.ifr_dstaddr, *config.destination);
    if (::ioctl(control.get(), SIOCSIFDSTADDR, &req) < 0) return failed(Step::destination);
  }
  put_ipv4(req.ifr_netmask, mask_of(config.prefix_length));
  if (::ioctl(control.get(), SIOCSIFNETMASK, &req) < 0) return failed(Step::netmask);
  req.ifr_mtu = config.mtu;
  if (::ioctl(control.get(), SIOCSIFMTU, &req) == 0) {
    device.mtu_ = config.mtu;
  } else {
    if (!config.mtu_may_stay) return failed(Step::set_mtu);
    if (::ioctl(control.get(), SIOCGIFMTU, &req) < 0) return failed(Step::read_mtu);
    device.mtu_ = req.ifr_mtu;
  }
  if (::ioctl(control.get(), SIOCGIFFLAGS, &req) < 0) return failed(Step::read_flags);
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &req) < 0) return failed(Step::up);
  return device;
}

} // namespace velk_tun
