// The TUN device the service serves: created by name, given its IPv4 address,
// prefix and peer address, brought up; removed by the kernel when the last
// descriptor closes, which this object does when it goes away. Every packet
// read or written carries a virtio-net header in front (ip::vnet_header_size
// bytes); with offloads on, TCP packets may come with their checksum left
// to finish and as segments of many packets.
#pragma once

#include <expected>
#include <string>

#include "shadowsocks/config.hpp"

namespace velk_shadowsocks {

class TunDevice {
public:
  // "tun device {name}: {reason}" on failure (for instance when the name is
  // taken by a device of another kind or another process holds it).
  static std::expected<TunDevice, std::string> open(const TunLocalConfig& local);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int mtu() const { return mtu_; }
  // Whether the kernel leaves TCP checksums and segmentation to the device.
  bool offloads() const { return offloads_; }
  // Gives the descriptor away (to an Asio descriptor object).
  int release();
  void close();

private:
  TunDevice(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  int fd_ = -1;
  std::string name_;
  int mtu_ = 1500;
  bool offloads_ = false;
};

} // namespace velk_shadowsocks
