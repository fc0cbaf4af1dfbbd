#include "shadowsocks/core.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "shadowsocks/log.hpp"

namespace velk_shadowsocks {

using asio::ip::tcp;

std::optional<asio::io_context::executor_type> runtime_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return *plain;
  if (const auto* strand = executor.target<asio::strand<Plain>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return runtime_of(strand->get_inner_executor());
  // An executor that counts outstanding work, as a work guard's does.
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* tracked = executor.target<Tracked>())
    return asio::prefer(*tracked, asio::execution::outstanding_work.untracked);
  return std::nullopt;
}

Core::Core(asio::io_context::executor_type runtime, velk_tun::Device device,
           std::shared_ptr<const ServerEndpoint> server, const TunLocalConfig& local, bool tcp, bool udp,
           std::uint32_t fake_peer, const ServiceOptions& options)
    : strand_(asio::make_strand(runtime)),
      name_(device.name()),
      poller_(std::make_shared<Poller>(strand_)),
      device_(std::move(device)),
      server_(std::move(server)),
      tcp_(tcp),
      udp_(udp),
      options_(options),
      device_addr_(local.address.address.to_uint()),
      server_v4_(server_->address.is_v4() ? std::optional<ip::Endpoint>(ip::Endpoint{
                                                server_->address.to_v4().to_uint(), server_->port})
                                          : std::nullopt),
      nat_(device_addr_, fake_peer, listen(local.address.address), options.tcp),
      udp_flows_(strand_, name_, server_, options.max_udp_flows,
                 UdpFlows::Hooks{[this](std::span<const std::uint8_t> packet) { write_packet(packet); },
                                 [this] { return std::shared_ptr<const void>(shared_from_this()); }}) {
  tun_key_ = poller_->add(device_.fd());
  listener_key_ = poller_->add(listener_.get());
}

asio::awaitable<std::expected<void, std::string>> Core::serve() {
  std::expected<void, std::string> result;
  // The first loop to end (they end only by failing) stops the others.
  auto [order, e0, e1, e2, e3] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(strand_, poller_->run(), asio::deferred),
                                     asio::co_spawn(strand_, packet_loop(), asio::deferred),
                                     asio::co_spawn(strand_, accept_loop(), asio::deferred),
                                     asio::co_spawn(strand_, sweep_loop(), asio::deferred))
                                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e0, e1, e2, e3};
  const std::exception_ptr first = errors[order[0]];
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

// The listener is the poller's, like every other descriptor of ours.
std::uint16_t Core::listen(const asio::ip::address_v4& address) {
  const tcp::endpoint at(address, 0);
  tcp::acceptor acceptor(strand_);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  acceptor.non_blocking(true);
  const std::uint16_t port = acceptor.local_endpoint().port();
  listener_ = velk_lib::process::Fd(acceptor.release());
  return port;
}

// Writes one frame (virtio-net header and packet) into the device. Writes
// into a TUN device do not block for long; a full queue drops the packet
// as a router would, and TCP retransmits.
void Core::write_frame(std::span<const iovec> parts) {
  if (device_.fd() < 0) return;
  if (::writev(device_.fd(), parts.data(), static_cast<int>(parts.size())) < 0 && errno != EAGAIN)
    logger()->debug("write to {} failed: {}", name_, std::strerror(errno));
}

// A packet we built whole, checksums included: its header asks for nothing.
void Core::write_packet(std::span<const std::uint8_t> packet) {
  static constexpr std::uint8_t plain_header[velk_tun::vnet::header_size] = {};
  const iovec parts[] = {{const_cast<std::uint8_t*>(plain_header), sizeof plain_header},
                         {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  write_frame(parts);
}

asio::awaitable<void> Core::packet_loop() {
  // Room for the largest segment the device hands over, behind its header.
  std::vector<std::uint8_t> buffer(velk_tun::vnet::header_size + 65536);
  for (;;) {
    bool drained = false;
    for (int batch = 0; batch < 256 && !drained; ++batch) {
      const ssize_t n = ::read(device_.fd(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          drained = true;
          continue;
        }
        throw std::runtime_error(fmt::format("read from {}: {}", name_, std::strerror(errno)));
      }
      if (static_cast<std::size_t>(n) < velk_tun::vnet::header_size) continue;
      handle_frame({buffer.data(), static_cast<std::size_t>(n)});
    }
    // The device is watched edge-triggered: only a drained one may wait.
    if (drained) {
      auto wait = poller_->wait(tun_key_, Poller::Ready::read);
      co_await std::move(wait);
    } else {
      co_await asio::post(strand_, asio::use_awaitable);
    }
  }
}

void Core::handle_frame(std::span<std::uint8_t> frame) {
  const auto header = frame.first(velk_tun::vnet::header_size);
  const auto packet = frame.subspan(velk_tun::vnet::header_size);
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
      const iovec parts[] = {{frame.data(), velk_tun::vnet::header_size + whole.size()}};
      write_frame(parts);
    }
  } else if (info.kind == ip::Kind::udp && udp_) {
    udp_flows_.on_packet(packet, info, now);
  }
}

// Each wake-up takes all the listener holds, as far as the poller's turn
// allows (and a batch at most, so the turn's other descriptors get their
// share); with connections left it comes back in the next round, since
// the listener is watched edge-triggered and reports nothing more of them.
asio::awaitable<void> Core::accept_loop() {
  asio::steady_timer pause(strand_);
  for (;;) {
    const Accepting outcome = accept_batch();
    if (outcome == Accepting::drained) {
      auto wait = poller_->wait(listener_key_, Poller::Ready::read);
      co_await std::move(wait);
    } else if (outcome == Accepting::more) {
      auto again = poller_->again(listener_key_);
      co_await std::move(again);
    } else {
      // Out of descriptors and the like: wait a little rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

Core::Accepting Core::accept_batch() {
  constexpr int k_accept_batch = 64;
  for (int taken = 0; taken < k_accept_batch; ++taken) {
    if (taken > 0 && poller_->turn_over()) return Accepting::more;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = listener_ ? ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC)
                             : -1;
    if (fd < 0) {
      if (!listener_) throw boost::system::system_error(asio::error::operation_aborted);
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return Accepting::drained;
      // A connection that went away while it waited, or a network error
      // that belongs to it: the next one may be fine.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
          err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH)
        continue;
      logger()->warn("accepting a tcp flow on {} failed: {}", name_, std::strerror(err));
      return Accepting::failed;
    }
    relay_accepted(fd, peer, peer_size);
  }
  return Accepting::more;
}

// Relays an accepted connection to the target its flow named; owns `fd`.
void Core::relay_accepted(int fd, const sockaddr_in& peer, socklen_t peer_size) {
  const auto flow = peer_size >= sizeof peer && peer.sin_family == AF_INET &&
                            ntohl(peer.sin_addr.s_addr) == nat_.fake_peer()
                        ? nat_.lookup(ntohs(peer.sin_port))
                        : std::nullopt;
  if (!flow) {
    ::close(fd);
    return;
  }
  const Target target = Target::ip(asio::ip::address_v4(flow->target.addr), flow->target.port);
  std::shared_ptr<TcpRelay> relay;
  try {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) throw_errno(errno);
    relay = std::make_shared<TcpRelay>(poller_, fd, *server_, target);
  } catch (const std::exception& e) {
    ::close(fd);
    logger()->warn("tcp flow to {} could not be relayed: {}", target.to_string(), e.what());
    return;
  }
  relays_[ntohs(peer.sin_port)] = relay;
  asio::co_spawn(strand_, run_relay(relay, server_, options_.connect_timeout), asio::detached);
}

asio::awaitable<void> Core::sweep_loop() {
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
    const auto expired = udp_flows_.expire(now, options_.udp_idle);
    // glibc keeps what a burst of flows freed in its arenas; give it back.
    if (expired >= k_trim_after_flows) ::malloc_trim(0);
  }
}

void Core::abort_relay(const std::weak_ptr<TcpRelay>& weak) {
  if (auto relay = weak.lock()) relay->abort();
}

void Core::shutdown() {
  if (device_.fd() >= 0) poller_->remove(tun_key_, device_.fd());
  device_.close();
  if (listener_) poller_->remove(listener_key_, listener_.get());
  listener_.reset();
  udp_flows_.close_all();
  for (auto& [port, relay] : relays_) abort_relay(relay);
  relays_.clear();
}

} // namespace velk_shadowsocks
