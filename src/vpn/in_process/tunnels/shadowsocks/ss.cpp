/*
 * Runs a shadowsocks client as a task inside this process and points the host's routes and DNS at
 * its TUN device. start() drives it: prepare() resolves the server and loads the config,
 * service_task() runs the service, and a one-shot channel carries the service's error text back.
 * The service sends no readiness report, so a task still running after a fixed wait counts as up.
 * Routes and DNS are touched only after that wait, which is why the earlier failure paths have
 * nothing to undo.
 */
#include "vpn/in_process/tunnels/shadowsocks/ss.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shadowsocks/service.hpp"
#include "util/log.hpp"
#include "util/stop_texts.hpp"
#include "vpn/in_process/host/dns.hpp"
#include "vpn/in_process/host/routing.hpp"

namespace velk_lib::vpn::in_process::ss {

namespace asio = boost::asio;

namespace {

spdlog::logger& ss_log() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::ss");
  return *log;
}

spdlog::logger& backend_log() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::backend");
  return *log;
}

std::string join(const std::vector<net::IpAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += net::to_string(a);
  }
  return out;
}

} // namespace

std::vector<net::IpAddress> server_addresses(const SsConfig& config) {
  return servers::addresses_of(config.server, config.server_port);
}

// The text goes straight into load_client_config(). With the members sorted it has the shape
// {"locals":[{...}],"servers":[{...}]}, one entry in each list.
std::string service_document(const SsConfig& config) {
  // nlohmann::json keeps object members sorted by name.
  nlohmann::json server = {
      {"server", config.server}, {"server_port", config.server_port},
      {"method", config.method}, {"password", config.password},
      {"mode", k_relay_mode},
  };
  nlohmann::json local = {
      {"protocol", "tun"},
      {"mode", k_relay_mode},
      {"tun_interface_name", k_device_name},
      {"tun_interface_address", k_device_address},
      {"tun_interface_destination", k_device_destination},
  };
  // json::array() is spelled out because braces around a single json value can be taken as a copy
  // of that value instead of a list of one.
  nlohmann::json document = {{"servers", nlohmann::json::array({server})},
                             {"locals", nlohmann::json::array({local})}};
  return document.dump();
}

// The resolver is called only when the server is not an IP address text. Its failure and an empty
// answer give different errors, and both return before the config document with the password is
// built.
std::expected<Prepared, std::string> prepare(const SsConfig& config, const Resolver& resolve) {
  ss_log().info("VPN(ss): prepare — server={}:{} method={} iface={} addr={}", config.server,
                config.server_port, config.method, k_device_name, k_device_address);

  std::optional<net::IpAddress> server_address = net::parse_ip(config.server);
  if (!server_address) {
    auto answer = resolve(config.server, config.server_port);
    if (!answer) return std::unexpected(fmt::format("resolve {}: {}", config.server, answer.error()));
    if (answer->empty()) return std::unexpected(fmt::format("no address for {}", config.server));
    // Only the first address is used, for the service and for the routes alike; the resolver's
    // order decides.
    server_address = answer->front();
  }
  ss_log().info("VPN(ss): resolved {} -> {}", config.server, net::to_string(*server_address));

  std::string document = service_document(config);
  auto loaded = velk_shadowsocks::load_client_config(document);
  std::fill(document.begin(), document.end(), '\0'); // it holds the password
  if (!loaded) return std::unexpected(fmt::format("shadowsocks config: {}", loaded.error()));
  ss_log().info("VPN(ss): config parsed ok — {} server(s), {} local(s)", loaded->server_count(),
                loaded->local_count());
  // The service connects to the address resolved here, the one the routes
  // exempt from the tunnel, instead of looking the name up again.
  for (auto& server : loaded->servers) server.pinned_address = *server_address;

  // The config becomes const and shared here, so the pinned address has to be set before this
  // point. The task keeps its own reference, which lets the config outlive Prepared.
  return Prepared{std::make_shared<const ServiceConfig>(std::move(*loaded)), std::string(k_device_name),
                  config.dns, *server_address};
}

// The config is held by reference across the whole run, so the caller must keep it alive until
// this coroutine ends; service_task() does so through its shared_ptr.
asio::awaitable<std::expected<void, std::string>> run(const ServiceConfig& service_config) {
  ss_log().info("VPN(ss): run_local starting");
  const velk_shadowsocks::ServiceOptions options;
  auto client = velk_shadowsocks::run_client(service_config, options);
  auto result = co_await std::move(client);
  ss_log().info("VPN(ss): run_local returned: {}", result ? std::string("ok") : "error: " + result.error());
  co_return result;
}

// Taking the text leaves none behind, so a second call returns nothing; closed() is not affected.
std::optional<std::string> ExitErrorReceiver::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->text, std::nullopt);
}

bool ExitErrorReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// A moved-from sender has no state and must not close the channel its successor still uses.
// Destroying the live one without a send closes it with no text, which is how an end without an
// error looks to the receiver.
ExitErrorSender::~ExitErrorSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

// The text and the closed flag change under one lock, so the receiver cannot see the channel
// closed by this send with its text still to come.
void ExitErrorSender::send(std::string text) && {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->closed) state_->text = std::move(text);
  state_->closed = true;
}

std::pair<ExitErrorSender, ExitErrorReceiver> make_exit_error_channel() {
  auto state = std::make_shared<ExitErrorReceiver::State>();
  return {ExitErrorSender(state), ExitErrorReceiver(state)};
}

// The by-value shared_ptr lives in the coroutine frame and keeps the reference given to runner
// valid. Only a returned error goes through the channel; an exception from runner is not caught
// here and ends the task instead.
asio::awaitable<void> service_task(std::shared_ptr<const ServiceConfig> service_config, ExitErrorSender exit,
                                   ServiceRunner runner) {
  auto result = co_await runner(*service_config);
  if (!result) {
    std::move(exit).send(result.error());
    co_return;
  }
  backend_log().info("VPN(ss): run_local ended cleanly");
}

// Sets just the two hooks that change the host; the resolver, runner and device wait stay as
// BringUpHooks has them.
BringUpHooks default_hooks() {
  BringUpHooks hooks;
  hooks.install_routes = [](const std::string& device, const net::IpAddress& server,
                            const SplitRoutes& routes) { return routing::install(device, server, routes); };
  hooks.install_dns = [](const std::vector<net::IpAddress>& servers) { return dns::install(servers); };
  return hooks;
}

asio::awaitable<BringUpResult> start(SsConfig config, SplitRoutes routes,
                                     std::chrono::steady_clock::time_point deadline,
                                     asio::any_io_executor executor, BringUpHooks hooks) {
  auto& log = backend_log();
  log.info("VPN(ss): [1/6] preparing config");
  auto prepared = prepare(config, hooks.resolve);
  // prepare() reads the password, so the overwrite has to follow it; standing before the error
  // check, it covers a failed preparation too.
  std::fill(config.password.begin(), config.password.end(), '\0');
  if (!prepared) co_return std::unexpected(prepared.error());

  log.info("VPN(ss): [2/6] spawning run_local task");
  auto channel = make_exit_error_channel();
  ExitErrorReceiver exit_receiver = std::move(channel.second);
  TaskHandle task =
      spawn_task(executor, service_task(prepared->service_config, std::move(channel.first), hooks.runner));

  const auto now = std::chrono::steady_clock::now();
  const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   : std::chrono::milliseconds(0);
  // The shorter limit wins: with 800 ms left and a device wait of 2000 ms it sleeps 800 ms. A
  // passed deadline gives 0, and so does less than one millisecond left, since the cast drops the
  // fraction; both end as a timeout below.
  const auto wait = std::min(left, hooks.device_wait);
  if (wait.count() <= 0) {
    task.abort();
    co_return std::unexpected(std::string(stop_texts::k_connection_timed_out) +
                              " before the shadowsocks TUN came up");
  }

  log.info("VPN(ss): [3/6] waiting {}ms for TUN '{}' to come up", wait.count(), prepared->device);
  asio::steady_timer sleep(co_await asio::this_coro::executor, wait);
  // as_tuple delivers a cancelled sleep as an error code instead of an exception, so the task can
  // be aborted before returning.
  if (auto [ec] = co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable)); ec) {
    task.abort(); // the connect itself was cancelled: leave nothing running
    co_return std::unexpected(std::string(stop_texts::k_connection_superseded) + " by a newer request");
  }

  // A finished task means the service did not stay up. The channel is asked first because it holds
  // the service's own error; without a text, the way the task ended picks the message.
  if (task.is_finished()) {
    std::string failure;
    if (auto text = exit_receiver.try_take()) {
      failure = fmt::format("shadowsocks service failed: {}", *text);
    } else {
      // The task is already finished, so this wait only fetches its outcome.
      const TaskOutcome outcome = co_await task.wait();
      switch (outcome.end) {
        case TaskOutcome::End::completed:
          failure = "shadowsocks service exited immediately with no error";
          break;
        case TaskOutcome::End::failed:
          failure = fmt::format("shadowsocks service panicked: {}",
                                outcome.message.empty() ? std::string("unknown panic") : outcome.message);
          break;
        case TaskOutcome::End::aborted:
          failure = "shadowsocks task join error: task was cancelled";
          break;
      }
    }
    log.error("VPN(ss): startup failed — {}", failure);
    co_return std::unexpected(failure);
  }

  log.info("VPN(ss): [4/6] TUN service still running, installing routing");
  UndoList undo;
  std::optional<UndoStep> route_undo;
  // An empty hook counts like an install that returned no undo: a warning is logged, nothing is
  // pushed, and the bring-up goes on.
  if (hooks.install_routes)
    route_undo = hooks.install_routes(prepared->device, prepared->server_address, routes);
  if (route_undo) {
    log.info("VPN(ss): [5/6] routing installed (iface={} server_ip={})", prepared->device,
             net::to_string(prepared->server_address));
    undo.push(std::move(*route_undo));
  } else {
    log.warn("VPN(ss): [5/6] routing install returned no undo (may have failed)");
  }

  // With no DNS servers configured the host's DNS settings are left as they are.
  if (!prepared->dns.empty()) {
    std::optional<UndoStep> dns_undo;
    if (hooks.install_dns) dns_undo = hooks.install_dns(prepared->dns);
    if (dns_undo) {
      log.info("VPN(ss): [6/6] DNS installed ([{}]); done", join(prepared->dns));
      undo.push(std::move(*dns_undo));
    } else {
      log.warn("VPN(ss): [6/6] DNS install returned no undo (may have failed)");
    }
  } else {
    log.info("VPN(ss): [6/6] no DNS overrides; done");
  }

  log.info("VPN(ss): startup complete — connected");
  // No stop sender is set, since the service was given no stop signal; the engine holds it through
  // the task handle.
  Tunnel tunnel;
  tunnel.task = std::move(task);
  tunnel.undo = std::move(undo);
  tunnel.device = prepared->device;
  co_return tunnel;
}

} // namespace velk_lib::vpn::in_process::ss
