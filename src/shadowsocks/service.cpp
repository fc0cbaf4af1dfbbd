#include "shadowsocks/service.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "shadowsocks/client.hpp"
#include "shadowsocks/core.hpp"
#include "shadowsocks/log.hpp"
#include "shadowsocks/tun_device.hpp"

namespace velk_shadowsocks {

using asio::ip::tcp;

namespace {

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

  const auto runtime = runtime_of(executor);
  if (!runtime) co_return std::unexpected(std::string("the service runs on an io_context only"));

  raise_descriptor_limit();
  auto device = open_tun_device(local);
  if (!device) co_return std::unexpected(device.error());
  const std::string name = device->name();
  const bool offloads = device->offloads();
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>(*runtime, std::move(*device), endpoint, local,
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
