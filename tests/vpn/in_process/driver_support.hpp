// What the engine's test driver programs share: the programs a root suite
// starts inside a test bed namespace (engine_client, ss_engine_client,
// tunnel_client, program_tunnel_driver). Their command lines, the files the
// tests poll and the engine's connect / report / disconnect loop live here,
// so each program only says what is its own.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/runtime.hpp"
#include "support/files.hpp"
#include "util/net_addr.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/types.hpp"

namespace velk_test::driver {

// A driver's command line: "--name value" pairs or "name=value" words. A name
// may repeat (--address, --dns, include=...).
class Options {
public:
  // "--name value" pairs from argv[1] on; a last name without a value is
  // passed over.
  static Options from_pairs(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) options.values_.emplace(argv[i], argv[i + 1]);
    return options;
  }

  // "name=value" words from argv[first] on; none when a word has no "=".
  static std::optional<Options> from_assignments(int argc, char** argv, int first) {
    Options options;
    for (int i = first; i < argc; ++i) {
      const std::string word = argv[i];
      const auto eq = word.find('=');
      if (eq == std::string::npos) return std::nullopt;
      options.values_.emplace(word.substr(0, eq), word.substr(eq + 1));
    }
    return options;
  }

  bool has(const std::string& name) const { return values_.contains(name); }

  // The first value given for `name`, else `fallback`.
  std::string one(const std::string& name, std::string fallback = {}) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  // Every value given for `name`, in command-line order.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (auto [it, end] = values_.equal_range(name); it != end; ++it) values.push_back(it->second);
    return values;
  }

private:
  std::multimap<std::string, std::string> values_;
};

// Replaces the file whole (written beside it, then renamed over it), so a test
// polling it never reads half a line.
inline void replace_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

// Adds lines to the events file a test reads: one line per step.
inline std::function<void(const std::string&)> events_file(std::string path) {
  return [path = std::move(path)](const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
  };
}

// --dns IP... as a list of addresses.
inline std::expected<std::vector<velk_lib::net::IpAddress>, std::string> dns_servers(const Options& options) {
  std::vector<velk_lib::net::IpAddress> servers;
  for (const auto& text : options.all("--dns")) {
    auto ip = velk_lib::net::parse_ip(text);
    if (!ip) return std::unexpected("bad dns");
    servers.push_back(*ip);
  }
  return servers;
}

// --private K --peer K [--psk K] --endpoint IP:PORT --address A... [--dns IP...]
// [--mtu N] [--keepalive S]
inline std::expected<velk_lib::vpn::WgConfig, std::string> wireguard_config(const Options& options) {
  velk_lib::vpn::WgConfig config;
  config.private_key = options.one("--private");
  config.peer.public_key = options.one("--peer");
  if (options.has("--psk")) config.peer.preshared_key = options.one("--psk");
  auto endpoint = velk_lib::net::parse_socket_address(options.one("--endpoint"));
  if (!endpoint) return std::unexpected("bad endpoint");
  config.peer.endpoint = *endpoint;
  config.addresses = options.all("--address");
  auto dns = dns_servers(options);
  if (!dns) return std::unexpected(dns.error());
  config.dns = std::move(*dns);
  if (options.has("--mtu")) config.mtu = static_cast<std::uint16_t>(std::stoi(options.one("--mtu")));
  if (options.has("--keepalive"))
    config.peer.persistent_keepalive = static_cast<std::uint16_t>(std::stoi(options.one("--keepalive")));
  return config;
}

// The whole engine as a process: connects with `config` (events file: "connect
// ok" / "connect failed: ..."), replaces the status file with
// `status_line(status)` every 250 ms until SIGTERM or SIGINT, then
// disconnects ("disconnected").
inline int run_engine(velk_lib::vpn::VpnConfig config, const std::string& events_path,
                      const std::string& status_path,
                      std::function<std::string(const velk_lib::vpn::VpnStatus&)> status_line) {
  namespace asio = boost::asio;
  velk_test::Runtime runtime;
  velk_lib::vpn::in_process::InProcessBackend engine;
  const auto note = events_file(events_path);
  std::atomic<bool> stopping{false};
  asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { stopping = true; });

  runtime.run([&]() -> asio::awaitable<void> {
    auto connected = co_await engine.connect(std::move(config));
    note(connected ? "connect ok" : "connect failed: " + connected.error());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping) {
      auto status = co_await engine.status();
      replace_file(status_path, status_line(status) + "\n");
      timer.expires_after(std::chrono::milliseconds(250));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await engine.disconnect();
    note("disconnected");
  }());
  // The threads end before the engine goes, as its operations' executor.
  runtime.stop();
  return 0;
}

} // namespace velk_test::driver
