#include "shadowsocks/udp_flows.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shadowsocks/log.hpp"

namespace velk_shadowsocks {

UdpFlows::UdpFlows(const Strand& strand, std::string name, std::shared_ptr<const ServerEndpoint> server,
                   std::size_t max_flows, Hooks hooks)
    : strand_(strand),
      name_(std::move(name)),
      server_(std::move(server)),
      max_udp_flows_(max_flows),
      hooks_(std::move(hooks)) {}

void UdpFlows::on_packet(std::span<const std::uint8_t> packet, const ip::PacketInfo& info,
                         TcpNat::Clock::time_point now) {
  if (ip::is_multicast_or_broadcast(info.dst.addr)) return;
  if (!udp_flows_.contains(info.src) && udp_flows_.size() >= max_udp_flows_) close_oldest_udp_flow();
  auto& flow = udp_flows_[info.src];
  if (!flow) {
    // Room for the largest datagram.
    if (scratch_.empty()) scratch_.resize(65536);
    try {
      flow = std::make_shared<UdpFlow>(asio::any_io_executor(strand_), server_);
    } catch (const std::exception& e) {
      logger()->warn("udp flow could not be opened: {}", e.what());
      udp_flows_.erase(info.src);
      return;
    }
    asio::co_spawn(strand_, udp_receive(hooks_.keep_alive(), *this, flow, info.src), asio::detached);
  }
  flow->last_seen = now;
  const Target target = Target::ip(asio::ip::address_v4(info.dst.addr), info.dst.port);
  flow->tunnel.send(target, packet.subspan(info.payload_offset, info.total_size - info.payload_offset));
}

void UdpFlows::close_oldest_udp_flow() {
  if (!udp_cap_logged_) {
    logger()->warn("udp flows on {} reached the limit of {}; the least recently used are closed for new ones",
                   name_, max_udp_flows_);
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

asio::awaitable<void> UdpFlows::udp_receive(std::shared_ptr<const void> owner, UdpFlows& flows,
                                            std::shared_ptr<UdpFlow> flow, ip::Endpoint app) {
  try {
    for (;;) {
      auto receiving = flow->tunnel.receive(flows.scratch_);
      UdpDatagram datagram = co_await std::move(receiving);
      const auto* from = std::get_if<asio::ip::address>(&datagram.peer.host);
      if (!from || !from->is_v4()) continue; // the device carries IPv4 only
      flow->last_seen = TcpNat::Clock::now();
      const auto packet = ip::build_udp(ip::Endpoint{from->to_v4().to_uint(), datagram.peer.port}, app,
                                        datagram.payload, flows.next_ip_id_++);
      flows.hooks_.write_packet(packet);
    }
  } catch (const std::exception& e) {
    if (!flow->closed) logger()->debug("udp flow ended: {}", e.what());
  }
  const auto it = flows.udp_flows_.find(app);
  if (it != flows.udp_flows_.end() && it->second == flow) flows.udp_flows_.erase(it);
  (void)owner;
}

std::size_t UdpFlows::expire(TcpNat::Clock::time_point now, std::chrono::seconds idle) {
  const auto expired = std::erase_if(udp_flows_, [&](const auto& entry) {
    if (now - entry.second->last_seen < idle) return false;
    entry.second->closed = true;
    entry.second->tunnel.close();
    return true;
  });
  if (udp_flows_.size() < max_udp_flows_) udp_cap_logged_ = false;
  return expired;
}

void UdpFlows::close_all() {
  for (auto& [app, flow] : udp_flows_) {
    flow->closed = true;
    flow->tunnel.close();
  }
  udp_flows_.clear();
}

} // namespace velk_shadowsocks
