// Runs the WireGuard tunnel's bring-up (setup, then the packet loop) as its
// own process, so a test can start it inside a network namespace. Real routes; the DNS
// step only records its call (and its place after the routes) in a file.
// SIGTERM sends the stop signal. After every 250 ms the counters go to the
// stats file: "rx tx device local-endpoint".
//
//   tunnel_client --private K --peer K [--psk K] --endpoint IP:PORT
//                 --address A [--address A...] [--mtu N] [--keepalive S]
//                 [--dns IP] [--include CIDR] [--offload on|off]
//                 --stats FILE --events FILE
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "vpn/in_process/driver_support.hpp"
#include "vpn/in_process/host/routing.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel.hpp"

namespace asio = boost::asio;
namespace in_process = velk_lib::vpn::in_process;
namespace driver = velk_test::driver;

namespace {

// The local address of this process's UDP socket, read from /proc: "0.0.0.0:P",
// "[::]:P" for the wildcards, else the kernel's hex form.
std::string local_udp_endpoint() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      const auto colon = local.find(':');
      const std::string addr = local.substr(0, colon);
      const std::string port = std::to_string(std::stoi(local.substr(colon + 1), nullptr, 16));
      if (addr.find_first_not_of('0') == std::string::npos)
        return (addr.size() > 8 ? "[::]:" : "0.0.0.0:") + port;
      return addr + ":" + port;
    }
  }
  return "none";
}

} // namespace

int main(int argc, char** argv) {
  const auto options = driver::Options::from_pairs(argc, argv);
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds);

  auto wireguard = driver::wireguard_config(options);
  if (!wireguard) {
    std::fprintf(stderr, "%s\n", wireguard.error().c_str());
    return 2;
  }
  const velk_lib::vpn::WgConfig config = std::move(*wireguard);

  in_process::SplitRoutes routes;
  routes.full_tunnel = !options.has("--include");
  routes.include_v4 = options.all("--include");

  const auto note = driver::events_file(options.one("--events"));
  in_process::tunnel::HostChanges host = in_process::tunnel::HostChanges::system();
  host.device_offload = options.one("--offload") != "off";
  auto real_routes = host.install_routes;
  host.install_routes = [=](const std::string& tun, const velk_lib::net::IpAddress& ip,
                            const in_process::SplitRoutes& r) {
    note("routes " + tun + " " + ip.to_string());
    auto step = real_routes(tun, ip, r);
    return step ? std::optional(in_process::UndoStep([note, s = std::move(*step)]() mutable {
      std::move(s).run();
      note("routes undone");
    }))
                : std::nullopt;
  };
  host.install_dns = [=](const std::vector<velk_lib::net::IpAddress>& servers) {
    std::string line = "dns";
    for (auto& s : servers) line += " " + s.to_string();
    note(line);
    return std::optional(in_process::UndoStep([note] { note("dns undone"); }));
  };

  asio::io_context io;
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = in_process::tunnel::bring_up(config, routes, io.get_executor(), rx, tx, host);
  if (!started) {
    note("setup failed: " + started.error());
    std::fprintf(stderr, "setup failed: %s\n", started.error().c_str());
    return 1;
  }
  note("device " + started->device);
  in_process::UndoList undo = std::move(started->undo);
  const std::string device = started->device;
  auto& task = started->task;
  auto& stop_sender = started->stop;
  const std::string local_text = local_udp_endpoint();

  const std::string stats_path = options.one("--stats");
  auto write_stats = [&] {
    driver::replace_file(stats_path, std::to_string(rx->load()) + ' ' + std::to_string(tx->load()) + ' ' +
                                         device + ' ' + local_text + '\n');
  };
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { stop_sender->send(); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!task.is_finished()) {
          write_stats();
          t.expires_after(std::chrono::milliseconds(250));
          co_await t.async_wait(asio::use_awaitable);
        }
        write_stats();
        signals.cancel();
      },
      asio::detached);
  io.run();
  auto outcome = task.outcome();
  note(std::string("loop ended") +
       (outcome && outcome->end == in_process::TaskOutcome::End::completed ? "" : " abnormally"));
  undo.run_all();
  return 0;
}
