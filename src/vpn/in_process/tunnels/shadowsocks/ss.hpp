// The Shadowsocks tunnel: prepares the configuration of our Shadowsocks
// client service (src/shadowsocks) for one connection, runs the service as
// a task of the engine's process, and brings the connection up around it:
//
//   prepare   SsConfig -> service configuration (device "velkss0"), DNS list,
//             the server address (resolved here, once)
//   start     spawn the service task, give the device 1.5 s to come up (or
//             learn why the service ended), then routes and DNS
//
// The service task has no stop signal: teardown aborts it, which closes the
// device. How the service ended travels over the exit-error channel.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shadowsocks/config.hpp"
#include "util/net_addr.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/tunnels/servers.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::ss {

inline constexpr std::string_view k_device_name = "velkss0";
inline constexpr std::string_view k_device_address = "10.255.0.2/24";
inline constexpr std::string_view k_device_destination = "10.255.0.1/24";
inline constexpr std::string_view k_relay_mode = "tcp_and_udp";

using ServiceConfig = velk_shadowsocks::ClientConfig;

struct Prepared {
  std::shared_ptr<const ServiceConfig> service_config;
  std::string device;
  std::vector<net::IpAddress> dns;
  net::IpAddress server_address;
};

// The host-name look-up (blocking): every address of host and port in the
// resolver's order, or the resolver's error text. servers::look_up by default.
using Resolver = std::function<std::expected<std::vector<net::IpAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The server's addresses for the kill switch: server with server_port (none
// when the look-up fails).
std::vector<net::IpAddress> server_addresses(const SsConfig& config);

// The service configuration document, compact, members in ascending order.
std::string service_document(const SsConfig& config);

// "resolve {}: {}", "no address for {}", "shadowsocks config: {}".
std::expected<Prepared, std::string> prepare(const SsConfig& config,
                                             const Resolver& resolve = servers::look_up);

// Runs the client service until it ends.
boost::asio::awaitable<std::expected<void, std::string>> run(const ServiceConfig& service_config);

// The exit-error channel: one error text from the service task to the
// bring-up. A sender that goes away without sending closes it.
class ExitErrorSender;
class ExitErrorReceiver {
public:
  // The text, once sent; taking it empties the channel.
  std::optional<std::string> try_take();
  // True when the sender has gone (with or without sending).
  bool closed() const;

private:
  friend std::pair<ExitErrorSender, ExitErrorReceiver> make_exit_error_channel();
  struct State {
    mutable std::mutex mutex;
    std::optional<std::string> text;
    bool closed = false;
  };
  explicit ExitErrorReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend class ExitErrorSender;
};

class ExitErrorSender {
public:
  ExitErrorSender(ExitErrorSender&& other) noexcept : state_(std::move(other.state_)) {}
  ExitErrorSender& operator=(ExitErrorSender&&) = delete;
  ExitErrorSender(const ExitErrorSender&) = delete;
  ~ExitErrorSender();
  // Sends the one text (a receiver that is gone is no error) and closes.
  void send(std::string text) &&;

private:
  friend std::pair<ExitErrorSender, ExitErrorReceiver> make_exit_error_channel();
  explicit ExitErrorSender(std::shared_ptr<ExitErrorReceiver::State> state) : state_(std::move(state)) {}
  std::shared_ptr<ExitErrorReceiver::State> state_;
};

std::pair<ExitErrorSender, ExitErrorReceiver> make_exit_error_channel();

using ServiceRunner =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const ServiceConfig&)>;

// The service task body: runs the service, then reports its end.
boost::asio::awaitable<void> service_task(std::shared_ptr<const ServiceConfig> service_config,
                                          ExitErrorSender exit, ServiceRunner runner = run);

// What the bring-up needs of the rest of the engine, so tests can stand in.
struct BringUpHooks {
  // routing::install by default.
  std::function<std::optional<UndoStep>(const std::string& device, const net::IpAddress& server,
                                        const SplitRoutes& routes)>
      install_routes;
  // The DNS override; none installs nothing (and is logged as such).
  std::function<std::optional<UndoStep>(const std::vector<net::IpAddress>& servers)> install_dns;
  Resolver resolve = servers::look_up;
  ServiceRunner runner = run;
  std::chrono::milliseconds device_wait{1500};
};

// The hooks of the real engine: routing::install and dns::install.
BringUpHooks default_hooks();

// The Shadowsocks bring-up. The tunnel it gives has the service task and no
// stop signal, the undo steps of its routes and DNS, and its device. Its
// error texts are those of prepare and
// "connection timed out before the shadowsocks TUN came up",
// "shadowsocks service failed: {}", "shadowsocks service exited immediately
// with no error", "shadowsocks service panicked: {}", "shadowsocks task join
// error: {}". Routes and DNS never fail it.
boost::asio::awaitable<BringUpResult> start(SsConfig config, SplitRoutes routes,
                                            std::chrono::steady_clock::time_point deadline,
                                            boost::asio::any_io_executor executor, BringUpHooks hooks);

} // namespace velk_lib::vpn::in_process::ss
