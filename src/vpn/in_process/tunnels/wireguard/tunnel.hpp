// The WireGuard tunnel: one TUN device, one UDP socket towards the server and
// our WireGuard session between them, all inside the engine's process.
//
//   decode_key  a Base64 key text to 32 bytes
//   setup       keys -> session -> device -> socket -> routes -> DNS; returns
//               the record with the undo steps of the host changes
//   run         the packet loop, one task until stopped or the device or the
//               socket fails; it adds to the engine's byte counters
//
// The loop waits for the first of four events (stop signal, 250 ms timer tick,
// a packet from the device, a datagram from the server), checking them in a
// cyclic order that starts at a random one so none is favoured, and handles
// exactly one per turn. Readiness is awaited without reading, so an event
// that is not picked loses nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/net_addr.hpp"
#include "vpn/in_process/base/guarded.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/types.hpp"
#include "wireguard/session.hpp"

namespace velk_lib::vpn::in_process::tunnel {

inline constexpr std::uint16_t k_default_mtu = 1420;
inline constexpr std::chrono::milliseconds k_timer_tick{250};

using Key = std::array<std::uint8_t, 32>;
using SharedSession = std::shared_ptr<Guarded<velk_wireguard::Session>>;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What setup changes on the host besides the device and the socket. The
// defaults install routes and DNS for real; tests put fakes here.
struct HostChanges {
  std::function<std::optional<UndoStep>(const std::string& tun_name, const net::IpAddress& endpoint,
                                        const SplitRoutes& routes)>
      install_routes;
  std::function<std::optional<UndoStep>(const std::vector<net::IpAddress>& servers)> install_dns;
  // The device hands over large TCP segments for the loop to cut (see
  // tun/offload.hpp); off gives the plain packet-per-read device.
  bool device_offload = true;

  static HostChanges system();
};

struct Record {
  boost::asio::posix::stream_descriptor device;
  std::string device_name;
  boost::asio::ip::udp::endpoint endpoint;
  SharedSession session;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::uint16_t mtu = k_default_mtu;
  UndoList undo;        // route step first, DNS step second
  bool offload = false; // the device's reads and writes carry a virtio-net header
};

// The server's address for the kill switch: the peer endpoint's.
std::vector<net::IpAddress> server_addresses(const WgConfig& config);

// Whitespace trimmed, strict standard Base64, exactly 32 bytes.
std::expected<Key, std::string> decode_key(std::string_view text);

// The device address: the first entry whose text before "/" is an IPv4 address.
std::expected<boost::asio::ip::address_v4, std::string> device_address(
    const std::vector<std::string>& addresses);

// Size of each loop buffer: max(MTU, 1500) + 64.
std::size_t buffer_size(std::uint16_t mtu);

// Builds the tunnel. Synchronous: runs `ip` through routing and rewrites the
// resolver file through DNS. On failure nothing it made survives.
std::expected<Record, std::string> setup(const WgConfig& config, const SplitRoutes& routes,
                                         boost::asio::any_io_executor executor,
                                         const HostChanges& host = HostChanges::system());

// The packet loop. The record's undo steps are not run here (move them out
// before; the engine runs them at teardown).
boost::asio::awaitable<void> run(Record tunnel, Counter received, Counter sent, StopReceiver stop);

// The WireGuard bring-up of the connect sequence: setup, then the loop
// spawned on executor with the engine's counters. The tunnel it gives has the
// loop task, the stop signal the loop listens to, the undo steps of its routes
// and DNS, and its device. It does not wait for a handshake. An error is
// setup's, and then nothing of the tunnel remains.
BringUpResult bring_up(const WgConfig& config, const SplitRoutes& routes,
                       boost::asio::any_io_executor executor, Counter received, Counter sent,
                       const HostChanges& host = HostChanges::system());

} // namespace velk_lib::vpn::in_process::tunnel
