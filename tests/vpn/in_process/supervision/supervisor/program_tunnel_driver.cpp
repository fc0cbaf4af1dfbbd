// Runs the engine (InProcessBackend) with one OpenVPN or OpenConnect
// connection, as a process of its own, so a test can run it inside the test
// bed's client namespace: connect, fetch a URL through the tunnel with curl,
// disconnect, and say what is left.
//
//   program_tunnel_driver openvpn profile=FILE user=U pass=P [options]
//   program_tunnel_driver openconnect server=H port=P user=U pass=P [options]
//   options: timeout_s=N (connect time-out), include=CIDR (repeatable: the
//            default becomes bypass), url=URL, supersede_ms=N (disconnect N ms
//            into the bring-up)
//
// Trusted gateway pins come from the service configuration (VELKVPND_CONFIG).
// Prints, one per line: "result=ok" or "result=error TEXT", "elapsed_ms=N",
// "state=STATE", with a tunnel "http=BODY", then after the disconnect
// "folders=N" (private folders left in the temporary directory).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/runtime.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "vpn/in_process/driver_support.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"

namespace driver = velk_test::driver;
namespace in_process = velk_lib::vpn::in_process;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds);
  const std::string kind = argv[1];
  const auto options = driver::Options::from_assignments(argc, argv, 2);
  if (!options) return 2;
  const auto one = [&](const std::string& key, std::string fallback = {}) {
    return options->one(key, fallback);
  };

  velk_lib::vpn::VpnConfig config;
  if (kind == "openvpn") {
    config = velk_lib::vpn::OpenVpnConfig{velk_test::read_file(one("profile")), one("user"), one("pass")};
  } else if (kind == "openconnect") {
    config = velk_lib::vpn::OpenConnectConfig{one("server"), one("port"), one("user"), one("pass")};
  } else {
    return 2;
  }
  velk_lib::vpn::SplitPolicy policy;
  for (const auto& net : options->all("include")) {
    policy.default_action = velk_lib::vpn::SplitAction::Bypass;
    policy.nets.push_back(velk_lib::vpn::SplitRule{net, velk_lib::vpn::SplitAction::Tunnel});
  }

  velk_test::Runtime runtime;
  in_process::InProcessBackend engine;
  runtime.run(engine.set_connect_timeout(std::chrono::seconds(std::stoi(one("timeout_s", "30")))));
  runtime.run(engine.set_split_policy(policy));

  const auto started = std::chrono::steady_clock::now();
  auto connecting = runtime.start(engine.connect(config));
  if (options->has("supersede_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(one("supersede_ms"))));
    const auto disconnect = runtime.run(engine.disconnect());
    const auto status = runtime.run(engine.status());
    std::printf("disconnect=%s state_after_disconnect=%s\n", disconnect ? "ok" : disconnect.error().c_str(),
                std::string(velk_lib::vpn::json_name(status.state)).c_str());
  }
  const auto result = connecting.get();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("result=%s\n", result ? "ok" : ("error " + result.error()).c_str());
  std::printf("elapsed_ms=%lld\n", static_cast<long long>(elapsed.count()));
  const auto status = runtime.run(engine.status());
  std::printf("state=%s\n", std::string(velk_lib::vpn::json_name(status.state)).c_str());
  std::fflush(stdout);

  if (result && options->has("url")) {
    // The tunnel counts as up at the program's word; its script may still be
    // installing the routes for a moment.
    const std::string url = one("url");
    const auto host_start = url.find("//") + 2;
    const std::string host = url.substr(host_start, url.find('/', host_start) - host_start);
    for (int i = 0; i < 50; ++i) {
      auto route = velk_lib::process::run({"ip", "route", "get", host});
      if (route && route->out.find("dev tbc0") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    velk_lib::process::Options o;
    o.timeout = 15s;
    auto http = velk_lib::process::run({"curl", "-sS", "--max-time", "10", url}, o);
    std::printf("http=%s\n", http && http->success() ? http->out.c_str() : "(failed)");
    std::fflush(stdout);
  }
  runtime.run(engine.disconnect());
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(in_process::supervisor::temp_dir())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("velkvpn-ovpn-") || name.starts_with("velkvpn-occ-")) ++folders;
  }
  std::printf("folders=%d\n", folders);
  std::fflush(stdout);
  // The threads end before the engine goes, as its operations' executor.
  runtime.stop();
  return 0;
}
