// The Shadowsocks service's device side, and the loops that drive it: the
// packet loop over the TUN device, the local listener's accept loop, the
// sweeper of idle flows, and the poller's own loop, all on one strand.
//
//   device --TCP--> TcpNat rewrite --> back into the device --> the kernel's
//     TCP --> local listener --> accept loop --> TcpRelay (tcp_relay.hpp)
//   device --UDP--> UdpFlows (udp_flows.hpp) --> server --> back into the device
//   sweeper: expired NAT entries abort their relays, idle UDP flows close
//
// run_client (service.hpp) makes one Core and awaits serve(); the first loop
// to end stops the others, and the device and every flow are closed before
// serve() returns.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "shadowsocks/client.hpp"
#include "shadowsocks/config.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "shadowsocks/poller.hpp"
#include "shadowsocks/service.hpp"
#include "shadowsocks/tcp_nat.hpp"
#include "shadowsocks/tcp_relay.hpp"
#include "shadowsocks/udp_flows.hpp"
#include "tun/device.hpp"
#include "tun/vnet.hpp"
#include "util/process.hpp"

namespace velk_shadowsocks {

// The io_context that `executor` runs its work on, when it is one (or a
// strand of one): the service's strand is made over it.
std::optional<asio::io_context::executor_type> runtime_of(const asio::any_io_executor& executor);

// The device side: the packet loop, the listener, the UDP flows and the
// sweeper, all on one strand.
class Core : public std::enable_shared_from_this<Core> {
public:
  Core(asio::io_context::executor_type runtime, velk_tun::Device device,
       std::shared_ptr<const ServerEndpoint> server, const TunLocalConfig& local, bool tcp, bool udp,
       std::uint32_t fake_peer, const ServiceOptions& options);

  const Strand& strand() const { return strand_; }

  asio::awaitable<std::expected<void, std::string>> serve();

private:
  std::uint16_t listen(const asio::ip::address_v4& address);
  void write_frame(std::span<const iovec> parts);
  void write_packet(std::span<const std::uint8_t> packet);
  asio::awaitable<void> packet_loop();
  void handle_frame(std::span<std::uint8_t> frame);
  asio::awaitable<void> accept_loop();

  enum class Accepting { drained, more, failed };

  Accepting accept_batch();
  void relay_accepted(int fd, const sockaddr_in& peer, socklen_t peer_size);
  asio::awaitable<void> sweep_loop();
  static void abort_relay(const std::weak_ptr<TcpRelay>& weak);
  void shutdown();

  Strand strand_;
  std::string name_;
  std::shared_ptr<Poller> poller_;
  velk_tun::Device device_; // the kernel removes the device with its last descriptor
  std::uint64_t tun_key_ = 0;
  velk_lib::process::Fd listener_; // non-blocking
  std::uint64_t listener_key_ = 0;
  std::shared_ptr<const ServerEndpoint> server_;
  bool tcp_;
  bool udp_;
  ServiceOptions options_;
  std::uint32_t device_addr_;
  std::optional<ip::Endpoint> server_v4_;
  TcpNat nat_;
  std::unordered_map<std::uint16_t, std::weak_ptr<TcpRelay>> relays_;
  UdpFlows udp_flows_;
  static constexpr std::size_t k_trim_after_flows = 64;
};

} // namespace velk_shadowsocks
