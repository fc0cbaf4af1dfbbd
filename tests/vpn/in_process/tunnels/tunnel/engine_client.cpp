// Runs the whole engine (InProcessBackend) as its own process so a test can
// start it inside the test bed's client namespace: connect with a WireGuard
// configuration, report status every 250 ms, disconnect on SIGTERM.
// Stats file: "state rx tx"; events file: "connect ok" / "connect failed: ..."
// and "disconnected".
//
//   engine_client --private K --peer K --endpoint IP:PORT --address A
//                 [--dns IP] --stats FILE --events FILE
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "vpn/in_process/state/backend.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::multimap<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt.emplace(argv[i], argv[i + 1]);
  auto one = [&](const std::string& name) {
    auto it = opt.find(name);
    return it == opt.end() ? std::string() : it->second;
  };
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);

  velk_lib::vpn::WgConfig wg;
  wg.private_key = one("--private");
  wg.peer.public_key = one("--peer");
  wg.peer.endpoint = *velk_lib::net::parse_socket_address(one("--endpoint"));
  for (auto [it, end] = opt.equal_range("--address"); it != end; ++it) wg.addresses.push_back(it->second);
  for (auto [it, end] = opt.equal_range("--dns"); it != end; ++it)
    wg.dns.push_back(*velk_lib::net::parse_ip(it->second));

  const std::string events = one("--events"), stats = one("--stats");
  auto note = [&](const std::string& line) { std::ofstream(events, std::ios::app) << line << "\n"; };

  asio::io_context io;
  velk_lib::vpn::in_process::InProcessBackend engine;
  std::atomic<bool> stopping{false};
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { stopping = true; });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        velk_lib::vpn::VpnConfig config(wg);
        auto connected = co_await engine.connect(std::move(config));
        note(connected ? "connect ok" : "connect failed: " + connected.error());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stopping) {
          auto s = co_await engine.status();
          {
            std::ofstream(stats + ".tmp")
                << static_cast<int>(s.state) << ' ' << s.bytes_rx << ' ' << s.bytes_tx << '\n';
          }
          std::rename((stats + ".tmp").c_str(), stats.c_str());
          timer.expires_after(std::chrono::milliseconds(250));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await engine.disconnect();
        note("disconnected");
      },
      asio::detached);

  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  return 0;
}
