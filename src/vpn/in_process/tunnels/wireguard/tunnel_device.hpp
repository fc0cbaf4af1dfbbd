// The operating-system side of the WireGuard tunnel: a TUN device that the
// kernel names, set up with one IPv4 address (/32), an MTU and the up flag
// (src/tun opens it); and the UDP socket towards the server. Both come out
// as non-blocking file descriptors that close when dropped.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tun/device.hpp"
#include "util/process.hpp"

namespace velk_lib::vpn::in_process::tunnel {

// An owned file descriptor: the process runner's.
using Fd = velk_lib::process::Fd;

// Opens /dev/net/tun without a name (the kernel picks the next free tunN),
// assigns the address with netmask 255.255.255.255, sets the MTU and brings
// the device up. Errors: "tun create: {}" and "tun name: {}". With offload
// the device is asked for large TCP segments and left checksums (IFF_VNET_HDR
// with TSO); a kernel that refuses gives the plain device. The device's
// vnet_header() says which it is: then its reads and writes carry a
// virtio-net header (tun/offload.hpp).
std::expected<velk_tun::Device, std::string> create_tun(const boost::asio::ip::address_v4& address,
                                                        unsigned mtu, bool offload = true);

// A UDP socket bound to the wildcard address of the endpoint's family and a
// port the system picks, switched to non-blocking mode. Errors: "udp bind: {}"
// and, for the non-blocking switch, the system's error text alone.
std::expected<Fd, std::string> open_udp(const boost::asio::ip::udp::endpoint& towards);

} // namespace velk_lib::vpn::in_process::tunnel
