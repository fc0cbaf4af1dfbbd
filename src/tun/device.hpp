// A TUN device opened with the kernel's own interfaces (ioctl on
// /dev/net/tun and on an AF_INET control socket), no host programs: given
// one IPv4 address, a prefix and perhaps a peer address, an MTU, and brought
// up. The kernel removes the device when its last descriptor closes, which
// this object does when it goes away (unless the descriptor was released).
//
// With the virtio-net header every read and write starts with one
// (vnet.hpp); with the offloads the kernel also hands over large TCP
// segments and packets whose checksum it left to finish (offload.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "util/process.hpp"

namespace velk_tun {

// How the failures read: "tun create: set mtu: {error}" and
// "tun name: {error}" (terse), or "tun device {name}: cannot set the MTU:
// {error}" with the name asked for (sentences).
enum class Wording { terse, sentences };

// The steps of opening a device, in order, each of which can fail.
enum class Step {
  open,        // /dev/net/tun
  attach,      // TUNSETIFF
  name,        // TUNGETIFF
  control,     // the control socket
  address,     // SIOCSIFADDR
  destination, // SIOCSIFDSTADDR
  netmask,     // SIOCSIFNETMASK
  set_mtu,     // SIOCSIFMTU
  read_mtu,    // SIOCGIFMTU
  read_flags,  // SIOCGIFFLAGS
  up,          // SIOCSIFFLAGS
};

// The error text of a failed step; `name` is the name asked for and
// `error` the system's text.
std::string failure_text(Wording wording, std::string_view name, Step step, std::string_view error);

struct DeviceConfig {
  std::string name; // empty: the kernel picks the next free tunN
  boost::asio::ip::address_v4 address;
  unsigned prefix_length = 32;
  std::optional<boost::asio::ip::address_v4> destination; // the peer address
  int mtu = 1500;
  // A device that refuses the MTU keeps its own (read back) instead of failing.
  bool mtu_may_stay = false;
  bool vnet_header = true;
  // With the header asked for: a kernel that refuses it gives the plain
  // device instead of failing.
  bool plain_if_refused = false;
  // TUNSETOFFLOAD flags asked for with the header (TUN_F_*); a kernel that
  // refuses them still gives the device, with the header in front.
  unsigned offload_flags = 0;
  Wording wording = Wording::terse;
};

class Device {
public:
  static std::expected<Device, std::string> open(const DeviceConfig& config);

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  int mtu() const { return mtu_; }
  // Whether reads and writes carry a virtio-net header.
  bool vnet_header() const { return vnet_header_; }
  // Whether the kernel took the offload flags: it leaves TCP checksums and
  // segmentation to the device.
  bool offloads() const { return offloads_; }
  // Gives the descriptor away (to an Asio descriptor object).
  int release() { return fd_.release(); }
  void close() { fd_.reset(); }

private:
  Device(velk_lib::process::Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  velk_lib::process::Fd fd_;
  std::string name_;
  int mtu_ = 1500;
  bool vnet_header_ = false;
  bool offloads_ = false;
};

} // namespace velk_tun
