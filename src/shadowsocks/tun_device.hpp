// The TUN device the service serves: created by name, given its IPv4 address,
// prefix and peer address, brought up; removed by the kernel when the last
// descriptor closes. Every packet read or written carries a virtio-net header
// in front (velk_tun::vnet::header_size bytes); with offloads on, TCP packets
// may come with their checksum left to finish and as segments of many
// packets.
#pragma once

#include <expected>
#include <string>

#include "shadowsocks/config.hpp"
#include "tun/device.hpp"

namespace velk_shadowsocks {

// "tun device {name}: {reason}" on failure (for instance when the name is
// taken by a device of another kind or another process holds it).
std::expected<velk_tun::Device, std::string> open_tun_device(const TunLocalConfig& local);

} // namespace velk_shadowsocks
