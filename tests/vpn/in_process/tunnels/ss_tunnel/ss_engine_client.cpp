// Runs the whole engine (InProcessBackend) as a process of its own, so a test
// can start it inside the test bed's client namespace: connect with a
// Shadowsocks configuration, write the status every 250 ms, disconnect on
// SIGTERM. Status file: "<state> <last error>"; events file: "connect ok" /
// "connect failed: ..." and "disconnected".
//
//   ss_engine_client --server S --port P --method M --password-file F
//                    [--dns IP] --status FILE --events FILE
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/text.hpp"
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

  velk_lib::vpn::SsConfig ss;
  ss.server = one("--server");
  ss.server_port = static_cast<std::uint16_t>(std::stoi(one("--port")));
  ss.method = one("--method");
  std::stringstream password;
  password << std::ifstream(one("--password-file")).rdbuf();
  ss.password = std::string(velk_lib::text::trim(password.str()));
  for (auto [it, end] = opt.equal_range("--dns"); it != end; ++it)
    ss.dns.push_back(*velk_lib::net::parse_ip(it->second));

  const std::string events = one("--events"), status = one("--status");
  auto note = [&](const std::string& line) { std::ofstream(events, std::ios::app) << line << "\n"; };

  asio::io_context io;
  velk_lib::vpn::in_process::InProcessBackend engine;
  std::atomic<bool> stopping{false};
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { stopping = true; });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        velk_lib::vpn::VpnConfig config(ss);
        auto connected = co_await engine.connect(std::move(config));
        note(connected ? "connect ok" : "connect failed: " + connected.error());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stopping) {
          auto s = co_await engine.status();
          {
            std::ofstream(status + ".tmp")
                << velk_lib::vpn::json_name(s.state) << ' ' << s.error.value_or("") << '\n';
          }
          std::rename((status + ".tmp").c_str(), status.c_str());
          timer.expires_after(std::chrono::milliseconds(250));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await engine.disconnect();
        note("disconnected");
        io.stop();
      },
      asio::detached);

  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  return 0;
}
