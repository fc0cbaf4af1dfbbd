// Runs the engine (InProcessBackend) with one OpenVPN or OpenConnect
// connection, as a process of its own, so a test can run it inside the test
// bed's client namespace: connect, fetch a URL through the tunnel with curl,
// disconnect, and say what is left.
//
//   program_tunnel_driver openvpn profile=FILE user=U pass=P [options]
//   program_tunnel_driver openconnect server=H port=P user=U pass=P [options]
//   options: timeout_s=N (connect time-out), include=CIDR (repeatable: the
//            default becomes bypass), url=URL, supersede_ms=N (disconnect N ms
//            into the bring-up), kill_switch=1 (engage the kill switch; with
//            a tunnel, "accepted_devices=A,B" lists the devices its ruleset
//            lets out), server_routes=1 (after the disconnect,
//            "server_routes=R;R" lists the routes to the server address that
//            remain, from `ip route show to match`; server=H names it),
//            kill_pidfile=FILE (with a tunnel, SIGKILL the program whose pid
//            the file holds and wait until the engine sees the tunnel lost;
//            "after_kill=STATE")
//
// Trusted gateway pins come from the service configuration (VELKVPND_CONFIG).
// Prints, one per line: "result=ok" or "result=error TEXT", "elapsed_ms=N",
// "state=STATE", with a tunnel "http=BODY", then after the disconnect
// "folders=N" (private folders left in the temporary directory).
#include <signal.h>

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
  if (options->has("kill_switch")) runtime.run(engine.set_kill_switch(true));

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

  if (result && options->has("kill_switch")) {
    // The devices of the ruleset's "oifname" rules.
    auto rules = velk_lib::process::run({"nft", "list", "ruleset"});
    std::string devices;
    for (auto at = rules ? rules->out.find("oifname \"") : std::string::npos; at != std::string::npos;
         at = rules->out.find("oifname \"", at + 1)) {
      const auto start = at + 9;
      if (!devices.empty()) devices += ",";
      devices += rules->out.substr(start, rules->out.find('"', start) - start);
    }
    std::printf("accepted_devices=%s\n", devices.c_str());
    std::fflush(stdout);
  }
  if (result && options->has("kill_pidfile")) {
    const auto pid = std::stoi(velk_test::read_file(one("kill_pidfile")));
    ::kill(pid, SIGKILL);
    auto state = velk_lib::vpn::VpnState::Connected;
    for (int i = 0; i < 50 && state == velk_lib::vpn::VpnState::Connected; ++i) {
      std::this_thread::sleep_for(100ms);
      state = runtime.run(engine.status()).state;
    }
    std::printf("after_kill=%s\n", std::string(velk_lib::vpn::json_name(state)).c_str());
    std::fflush(stdout);
  }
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
  if (options->has("server_routes")) {
    // A moment for a program that ended after the disconnect to leave.
    std::this_thread::sleep_for(200ms);
    auto routes = velk_lib::process::run({"ip", "-4", "route", "show", "to", "match", one("server")});
    std::string left;
    std::size_t start = 0;
    const std::string out = routes ? routes->out : "";
    for (auto lf = out.find('\n'); lf != std::string::npos; start = lf + 1, lf = out.find('\n', start)) {
      auto line = out.substr(start, lf - start);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.starts_with("default") || line.starts_with("0.0.0.0/1") || line.starts_with("128.0.0.0/1"))
        continue; // the gateway's own and the tunnel's halves
      if (!left.empty()) left += ";";
      left += line;
    }
    std::printf("server_routes=%s\n", left.c_str());
  }
  std::fflush(stdout);
  // The threads end before the engine goes, as its operations' executor.
  runtime.stop();
  return 0;
}
