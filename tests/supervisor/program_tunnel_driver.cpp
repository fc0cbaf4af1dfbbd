// Brings one OpenVPN or OpenConnect tunnel up with the engine's bring-up, as a
// process of its own, so a test can run it inside the test bed's client
// namespace. Then fetches a URL through the tunnel with curl, stops the
// tunnel, and says what is left.
//
//   program_tunnel_driver openvpn profile=FILE user=U pass=P [timeout_ms=N] [url=URL]
//   program_tunnel_driver openconnect server=H port=P user=U pass=P [pins=CONF]
//                         [include=CIDR ...] [timeout_ms=N] [url=URL]
//
// Prints, one per line: "result=ok device=D" or "result=error TEXT",
// "elapsed_ms=N", with a tunnel "http=BODY", then "folders=N" (private
// folders left in the temporary directory after the stop).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "util/log.hpp"
#include "util/process.hpp"
#include "vpn/in_process/openconnect.hpp"
#include "vpn/in_process/program_tunnels.hpp"
#include "vpn/in_process/supervisor.hpp"

namespace asio = boost::asio;
namespace in_process = velk_lib::vpn::in_process;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds);
  const std::string kind = argv[1];
  std::multimap<std::string, std::string> opt;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) return 2;
    opt.emplace(a.substr(0, eq), a.substr(eq + 1));
  }
  auto one = [&](const std::string& key, std::string fallback = {}) {
    auto it = opt.find(key);
    return it == opt.end() ? fallback : it->second;
  };

  in_process::SplitRoutes routes;
  routes.full_tunnel = !opt.count("include");
  for (auto [it, end] = opt.equal_range("include"); it != end; ++it) routes.include_v4.push_back(it->second);

  asio::thread_pool pool(4);
  const auto started = std::chrono::steady_clock::now();
  in_process::ProgramContext context{pool.get_executor(),
                                     started + std::chrono::milliseconds(std::stoi(one("timeout_ms", "30000")))};
  in_process::ProgramBringUp result = std::unexpected(std::string("unknown kind"));
  if (kind == "openvpn") {
    std::ifstream in(one("profile"));
    std::stringstream profile;
    profile << in.rdbuf();
    velk_lib::vpn::OpenVpnConfig config{profile.str(), one("user"), one("pass")};
    result = asio::co_spawn(pool, in_process::start_openvpn(config, routes, context), asio::use_future).get();
  } else if (kind == "openconnect") {
    velk_lib::vpn::OpenConnectConfig config{one("server"), one("port"), one("user"), one("pass")};
    auto pins = opt.count("pins") ? in_process::openconnect::trusted_gateway_pins(one("pins"), config.server)
                                  : std::vector<std::string>{};
    result = asio::co_spawn(pool, in_process::start_openconnect(config, routes, context, pins), asio::use_future)
                 .get();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (result) {
    std::printf("result=ok device=%s\n", result->device.c_str());
  } else {
    std::printf("result=error %s\n", result.error().c_str());
  }
  std::printf("elapsed_ms=%lld\n", static_cast<long long>(elapsed.count()));
  std::fflush(stdout);

  if (result) {
    if (opt.count("url")) {
      // The tunnel counts as up at the program's word; its script may still be
      // installing the routes for a moment.
      const std::string url = one("url");
      const auto host_start = url.find("//") + 2;
      const std::string host = url.substr(host_start, url.find('/', host_start) - host_start);
      for (int i = 0; i < 50 && !result->device.empty(); ++i) {
        auto route = velk_lib::process::run({"ip", "route", "get", host});
        if (route && route->out.find("dev " + result->device) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
      }
      velk_lib::process::Options o;
      o.timeout = 15s;
      auto http = velk_lib::process::run({"curl", "-sS", "--max-time", "10", one("url")}, o);
      std::printf("http=%s\n", http && http->success() ? http->out.c_str() : "(failed)");
      std::fflush(stdout);
    }
    result->stop.send();
    asio::co_spawn(pool, result->task.wait_for(in_process::k_program_stop_wait), asio::use_future).get();
    result->undo.run_all();
  }
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(in_process::supervisor::temp_dir())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("velkvpn-ovpn-") || name.starts_with("velkvpn-occ-")) ++folders;
  }
  std::printf("folders=%d\n", folders);
  pool.stop();
  pool.join();
  return 0;
}
