#include "shadowsocks/service.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shadowsocks/client.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "shadowsocks/tun_device.hpp"
#include "util/log.hpp"

namespace velk_shadowsocks {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

const auto& logger() {
  static const auto log = velk_lib::log::get("velk_shadowsocks");
  return log;
}

// The fake peer names TCP flows towards the local listener; it must be an
// address the kernel routes into the device.
std::expected<std::uint32_t, std::string> fake_peer_for(const TunLocalConfig& local) {
  if (local.destination) return local.destination->address.to_uint();
  if (local.address.length > 30)
    return std::unexpected(
        fmt::format("tun device {}: an address prefix of /30 or wider, or a destination, is needed",
                    local.interface_name));
  const std::uint32_t addr = local.address.address.to_uint();
  const std::uint32_t network = addr & (~std::uint32_t{0} << (32 - local.address.length));
  return network + 1 == addr ? network + 2 : network + 1;
}

// One accepted TCP connection and its tunnel to the server. Everything on
// it runs on its own strand.
struct TcpRelay {
  TcpRelay(Strand strand, tcp::socket socket) : strand(std::move(strand)), local(std::move(socket)) {}

  // Resets the application's connection and drops the tunnel.
  void abort() {
    closed = true;
    boost::system::error_code ignored;
    if (local.is_open()) {
      local.set_option(asio::socket_base::linger(true, 0), ignored);
      local.close(ignored);
    }
    if (tunnel) tunnel->close();
  }

  Strand strand;
  tcp::socket local;
  std::optional<TcpTunnel> tunnel;
  bool closed = false;
};

// Both directions hold buffers only while data flows: a relay reads into
// this thread's scratch buffer and lets go of its own buffers before a wait
// when it has been idle (IdleTracker). A thousand idle flows then cost
// little memory.

asio::awaitable<void> relay_upstream(TcpRelay& relay) {
  IdleTracker idle;
  for (;;) {
    boost::system::error_code ec;
    const auto scratch = scratch_buffer();
    const std::size_t n = relay.local.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (idle.release_now()) relay.tunnel->release_buffers();
      idle.waiting();
      auto [wait_ec] =
          co_await relay.local.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      idle.woke();
      if (wait_ec) throw boost::system::system_error(wait_ec);
      continue;
    }
    if (ec == asio::error::eof) {
      relay.tunnel->shutdown_send();
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    // The write finishes before the next read: a slow server slows the
    // application down instead of filling memory.
    co_await relay.tunnel->write({scratch.data(), n});
  }
}

asio::awaitable<void> relay_downstream(TcpRelay& relay) {
  std::vector<std::uint8_t> data;
  for (;;) {
    data.clear();
    const std::size_t n = co_await relay.tunnel->read(data);
    if (n == 0) {
      boost::system::error_code ignored;
      relay.local.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto op = write_all(relay.local, data);
    co_await std::move(op);
  }
}

asio::awaitable<void> run_relay(std::shared_ptr<TcpRelay> relay, std::shared_ptr<const ServerEndpoint> server,
                                Target target, std::chrono::milliseconds connect_timeout) {
  try {
    boost::system::error_code ec;
    relay->local.set_option(tcp::no_delay(true), ec);
    relay->local.non_blocking(true, ec);
    TcpTunnel tunnel = co_await TcpTunnel::connect(server, target, connect_timeout);
    if (relay->closed) {
      tunnel.close();
      co_return;
    }
    relay->tunnel.emplace(std::move(tunnel));
    // The target is announced at once, with whatever the application has
    // sent already: protocols where the server speaks first must not wait.
    {
      std::vector<std::uint8_t> first(relay->local.available(ec));
      std::size_t n = 0;
      if (!first.empty() && !ec) n = relay->local.read_some(asio::buffer(first), ec);
      if (ec && ec != asio::error::would_block) throw boost::system::system_error(ec);
      co_await relay->tunnel->write({first.data(), n});
    }
    co_await (relay_upstream(*relay) && relay_downstream(*relay));
    relay->tunnel->close();
    relay->local.close(ec);
  } catch (const std::exception& e) {
    if (!relay->closed) logger()->debug("tcp flow to {} ended: {}", target.to_string(), e.what());
    relay->abort();
  }
}

// A UDP flow: one application endpoint, one socket to the server.
struct UdpFlow {
  UdpFlow(const asio::any_io_executor& executor, std::shared_ptr<const ServerEndpoint> server)
      : tunnel(executor, std::move(server)) {}
  UdpTunnel tunnel;
  TcpNat::Clock::time_point last_seen;
  bool closed = false;
};

struct EndpointHash {
  std::size_t operator()(const ip::Endpoint& e) const {
    return std::hash<std::uint64_t>{}(std::uint64_t{e.addr} << 16 | e.port);
  }
};

// The device side: the packet loop, the listener, the UDP flows and the
// sweeper, all on one strand.
class Core : public std::enable_shared_from_this<Core> {
public:
  Core(asio::any_io_executor io, TunDevice device, std::shared_ptr<const ServerEndpoint> server,
       const TunLocalConfig& local, bool tcp, bool udp, std::uint32_t fake_peer,
       const ServiceOptions& options)
      : io_(std::move(io)),
        strand_(asio::make_strand(io_)),
        name_(device.name()),
        tun_(strand_, device.release()),
        listener_(strand_),
        server_(std::move(server)),
        tcp_(tcp),
        udp_(udp),
        options_(options),
        device_addr_(local.address.address.to_uint()),
        server_v4_(server_->address.is_v4() ? std::optional<ip::Endpoint>(ip::Endpoint{
                                                  server_->address.to_v4().to_uint(), server_->port})
                                            : std::nullopt),
        nat_(device_addr_, fake_peer, listen(local.address.address), options.tcp) {}

  const Strand& strand() const { return strand_; }

  asio::awaitable<std::expected<void, std::string>> serve() {
    std::expected<void, std::string> result;
    // The first loop to end (they end only by failing) stops the others.
    auto [order, e0, e1, e2] = co_await asio::experimental::make_parallel_group(
                                   asio::co_spawn(strand_, packet_loop(), asio::deferred),
                                   asio::co_spawn(strand_, accept_loop(), asio::deferred),
                                   asio::co_spawn(strand_, sweep_loop(), asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr first = order[0] == 0 ? e0 : order[0] == 1 ? e1 : e2;
    try {
      if (first) std::rethrow_exception(first);
      result = std::unexpected(std::string("service ended unexpectedly"));
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      result = std::unexpected(std::string("service stopped"));
    shutdown();
    logger()->debug("service on {} ended: {}", name_, result ? "ok" : result.error());
    co_return result;
  }

private:
  std::uint16_t listen(const asio::ip::address_v4& address) {
    const tcp::endpoint at(address, 0);
    listener_.open(at.protocol());
    listener_.set_option(tcp::acceptor::reuse_address(true));
    listener_.bind(at);
    listener_.listen(asio::socket_base::max_listen_connections);
    return listener_.local_endpoint().port();
  }

  // Writes one frame (virtio-net header and packet) into the device. Writes
  // into a TUN device do not block for long; a full queue drops the packet
  // as a router would, and TCP retransmits.
  void write_frame(std::span<const iovec> parts) {
    if (!tun_.is_open()) return;
    if (::writev(tun_.native_handle(), parts.data(), static_cast<int>(parts.size())) < 0 && errno != EAGAIN)
      logger()->debug("write to {} failed: {}", name_, std::strerror(errno));
  }

  // A packet we built whole, checksums included: its header asks for nothing.
  void write_packet(std::span<const std::uint8_t> packet) {
    static constexpr std::uint8_t plain_header[ip::vnet_header_size] = {};
    const iovec parts[] = {{const_cast<std::uint8_t*>(plain_header), sizeof plain_header},
                           {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    write_frame(parts);
  }

  asio::awaitable<void> packet_loop() {
    // Room for the largest segment the device hands over, behind its header.
    std::vector<std::uint8_t> buffer(ip::vnet_header_size + 65536);
    for (;;) {
      co_await tun_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      for (int batch = 0; batch < 256; ++batch) {
        const ssize_t n = ::read(tun_.native_handle(), buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          throw std::runtime_error(fmt::format("read from {}: {}", name_, std::strerror(errno)));
        }
        if (static_cast<std::size_t>(n) < ip::vnet_header_size) continue;
        handle_frame({buffer.data(), static_cast<std::size_t>(n)});
      }
    }
  }

  void handle_frame(std::span<std::uint8_t> frame) {
    const auto header = frame.first(ip::vnet_header_size);
    const auto packet = frame.subspan(ip::vnet_header_size);
    const ip::PacketInfo info = ip::parse(packet);
    // Our own traffic to the server, routed into the device by mistake,
    // would loop through the relay for ever: it never enters.
    if (server_v4_ && info.dst == *server_v4_) return;
    const auto now = TcpNat::Clock::now();
    if (info.kind == ip::Kind::tcp && tcp_) {
      const auto checksum = ip::tcp_checksum_kind(header, info);
      if (!checksum) return;
      const auto whole = packet.first(info.total_size);
      // The header goes back as it came: the kernel finishes the checksum
      // (or trusts it) and keeps a segment of many packets whole.
      if (nat_.on_packet(whole, info, now, *checksum) == TcpNat::Verdict::forward) {
        const iovec parts[] = {{frame.data(), ip::vnet_header_size + whole.size()}};
        write_frame(parts);
      }
    } else if (info.kind == ip::Kind::udp && udp_) {
      handle_udp(packet, info, now);
    }
  }

  void handle_udp(std::span<const std::uint8_t> packet, const ip::PacketInfo& info,
                  TcpNat::Clock::time_point now) {
    if (ip::is_multicast_or_broadcast(info.dst.addr)) return;
    if (!udp_flows_.contains(info.src) && udp_flows_.size() >= options_.max_udp_flows)
      close_oldest_udp_flow();
    auto& flow = udp_flows_[info.src];
    if (!flow) {
      try {
        flow = std::make_shared<UdpFlow>(asio::any_io_executor(strand_), server_);
      } catch (const std::exception& e) {
        logger()->warn("udp flow could not be opened: {}", e.what());
        udp_flows_.erase(info.src);
        return;
      }
      asio::co_spawn(strand_, udp_receive(shared_from_this(), flow, info.src), asio::detached);
    }
    flow->last_seen = now;
    const Target target = Target::ip(asio::ip::address_v4(info.dst.addr), info.dst.port);
    flow->tunnel.send(target, packet.subspan(info.payload_offset, info.total_size - info.payload_offset));
  }

  // Every application source port is a flow (each DNS query a new one), so
  // their number is capped: the flow heard from least recently goes.
  void close_oldest_udp_flow() {
    if (!udp_cap_logged_) {
      logger()->warn(
          "udp flows on {} reached the limit of {}; the least recently used are closed for new ones", name_,
          options_.max_udp_flows);
      udp_cap_logged_ = true;
    }
    const auto oldest = std::min_element(
        udp_flows_.begin(), udp_flows_.end(),
        [](const auto& a, const auto& b) { return a.second->last_seen < b.second->last_seen; });
    if (oldest == udp_flows_.end()) return;
    oldest->second->closed = true;
    oldest->second->tunnel.close();
    udp_flows_.erase(oldest);
  }

  static asio::awaitable<void> udp_receive(std::shared_ptr<Core> self, std::shared_ptr<UdpFlow> flow,
                                           ip::Endpoint app) {
    try {
      for (;;) {
        UdpDatagram datagram = co_await flow->tunnel.receive();
        const auto* from = std::get_if<asio::ip::address>(&datagram.peer.host);
        if (!from || !from->is_v4()) continue; // the device carries IPv4 only
        flow->last_seen = TcpNat::Clock::now();
        const auto packet = ip::build_udp(ip::Endpoint{from->to_v4().to_uint(), datagram.peer.port}, app,
                                          datagram.payload, self->next_ip_id_++);
        self->write_packet(packet);
      }
    } catch (const std::exception& e) {
      if (!flow->closed) logger()->debug("udp flow ended: {}", e.what());
    }
    const auto it = self->udp_flows_.find(app);
    if (it != self->udp_flows_.end() && it->second == flow) self->udp_flows_.erase(it);
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(strand_);
    for (;;) {
      auto relay_strand = asio::make_strand(io_);
      auto [ec, socket] = co_await listener_.async_accept(asio::any_io_executor(relay_strand),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !listener_.is_open()) throw boost::system::system_error(ec);
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        logger()->warn("accepting a tcp flow on {} failed: {}", name_, ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      boost::system::error_code peer_ec;
      const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      const auto flow =
          !peer_ec && peer.address().is_v4() && peer.address().to_v4().to_uint() == nat_.fake_peer()
              ? nat_.lookup(peer.port())
              : std::nullopt;
      if (!flow) {
        socket.close(peer_ec);
        continue;
      }
      const Target target = Target::ip(asio::ip::address_v4(flow->target.addr), flow->target.port);
      auto relay = std::make_shared<TcpRelay>(relay_strand, std::move(socket));
      relays_[peer.port()] = relay;
      asio::co_spawn(relay_strand, run_relay(relay, server_, target, options_.connect_timeout),
                     asio::detached);
    }
  }

  asio::awaitable<void> sweep_loop() {
    asio::steady_timer timer(strand_);
    for (;;) {
      timer.expires_after(options_.sweep_interval);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = TcpNat::Clock::now();
      for (const std::uint16_t port : nat_.expire(now)) {
        const auto it = relays_.find(port);
        if (it == relays_.end()) continue;
        abort_relay(it->second);
        relays_.erase(it);
      }
      std::erase_if(relays_, [](const auto& entry) { return entry.second.expired(); });
      const auto expired = std::erase_if(udp_flows_, [&](const auto& entry) {
        if (now - entry.second->last_seen < options_.udp_idle) return false;
        entry.second->closed = true;
        entry.second->tunnel.close();
        return true;
      });
      if (udp_flows_.size() < options_.max_udp_flows) udp_cap_logged_ = false;
      // glibc keeps what a burst of flows freed in its arenas; give it back.
      if (expired >= k_trim_after_flows) ::malloc_trim(0);
    }
  }

  static void abort_relay(const std::weak_ptr<TcpRelay>& weak) {
    if (auto relay = weak.lock()) asio::post(relay->strand, [relay] { relay->abort(); });
  }

  void shutdown() {
    boost::system::error_code ignored;
    tun_.close(ignored); // the kernel removes the device with its last descriptor
    listener_.close(ignored);
    for (auto& [app, flow] : udp_flows_) {
      flow->closed = true;
      flow->tunnel.close();
    }
    udp_flows_.clear();
    for (auto& [port, relay] : relays_) abort_relay(relay);
    relays_.clear();
  }

  asio::any_io_executor io_;
  Strand strand_;
  std::string name_;
  asio::posix::stream_descriptor tun_;
  tcp::acceptor listener_;
  std::shared_ptr<const ServerEndpoint> server_;
  bool tcp_;
  bool udp_;
  ServiceOptions options_;
  std::uint32_t device_addr_;
  std::optional<ip::Endpoint> server_v4_;
  TcpNat nat_;
  std::unordered_map<std::uint16_t, std::weak_ptr<TcpRelay>> relays_;
  std::unordered_map<ip::Endpoint, std::shared_ptr<UdpFlow>, EndpointHash> udp_flows_;
  bool udp_cap_logged_ = false;
  static constexpr std::size_t k_trim_after_flows = 64;
  std::uint16_t next_ip_id_ = 1;
};

// Every relayed TCP flow holds two descriptors; the usual soft limit of
// 1024 would refuse flows past about five hundred. The hard limit is the
// administrator's word, so the soft one is raised to it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    logger()->warn("could not raise the descriptor limit: {}", std::strerror(errno));
}

} // namespace

asio::awaitable<std::expected<void, std::string>> run_client(const ClientConfig& config,
                                                             ServiceOptions options) {
  if (config.servers.empty()) co_return std::unexpected(std::string("no server configured"));
  if (config.locals.size() != 1)
    co_return std::unexpected(
        fmt::format("one local side is supported, {} configured", config.locals.size()));
  const ServerConfig& server = config.servers.front();
  const TunLocalConfig& local = config.locals.front();
  auto fake_peer = fake_peer_for(local);
  if (!fake_peer) co_return std::unexpected(fake_peer.error());

  auto executor = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<ServerEndpoint>();
  if (server.pinned_address) {
    endpoint->address = *server.pinned_address;
  } else {
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("resolve {}: {}", server.host, ec.message()));
    if (results.empty()) co_return std::unexpected(fmt::format("no address for {}", server.host));
    endpoint->address = results.begin()->endpoint().address();
  }
  endpoint->port = server.port;
  endpoint->method = server.method;
  endpoint->master_key = server.master_key;

  raise_descriptor_limit();
  auto device = TunDevice::open(local);
  if (!device) co_return std::unexpected(device.error());
  const std::string name = device->name();
  const bool offloads = device->offloads();
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>(executor, std::move(*device), endpoint, local,
                                  server.relays_tcp() && local.mode != Mode::udp_only,
                                  server.relays_udp() && local.mode != Mode::tcp_only, *fake_peer, options);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("tun device {}: local listener: {}", name, e.what()));
  }
  logger()->debug("serving {} via {}, checksum and segmentation offloads {}", name,
                  velk_lib::net::SocketAddress{endpoint->address, endpoint->port}.to_string(),
                  offloads ? "on" : "off");
  co_return co_await asio::co_spawn(core->strand(), core->serve(), asio::use_awaitable);
}

} // namespace velk_shadowsocks
