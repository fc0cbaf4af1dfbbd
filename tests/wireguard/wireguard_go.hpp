// wireguard-go as the peer of our WireGuard in a network namespace: keys, the
// server started and configured with `wg` for one client peer (10.99.0.2/32,
// the server itself 10.99.0.1/24 on port 51820), and the slack allowed when
// its byte counters are compared with ours.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"

namespace velk_test::wireguard_go {

inline constexpr int server_port = 51820;
// One handshake message or keepalive either way.
inline constexpr std::int64_t counter_slack = 148 + 92 + 32;

struct KeyPair {
  std::string private_b64, public_b64;
};

inline KeyPair make_keys() {
  velk_wireguard::Key priv;
  velk_wireguard::Environment::system().random_bytes(priv.span());
  return {velk_lib::base64::encode(priv.span()),
          velk_lib::base64::encode(velk_wireguard::public_key_of(priv))};
}

struct Server {
  std::string interface;
  std::string private_b64;
  std::string peer_public_b64;
  std::optional<std::string> psk;
  std::optional<std::string> peer_endpoint; // "address:port" when the server starts the handshake
  std::optional<int> mtu;                   // wireguard-go's own default when unset
};

inline std::filesystem::path socket_path(const std::string& interface) {
  return "/var/run/wireguard/" + interface + ".sock";
}

// Runs argv behind prefix (a namespace's exec prefix); a failure is a test failure.
inline bool run_behind(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
  auto full = prefix;
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = velk_lib::process::run(full);
  if (!r || !r->success()) {
    ADD_FAILURE() << velk_lib::process::command_line(full) << ": " << (r ? r->err : r.error());
    return false;
  }
  return true;
}

// Starts wireguard-go behind prefix with its files and log in folder and
// configures it; the running program goes to running.
inline void start(const std::vector<std::string>& prefix, const std::filesystem::path& folder,
                  const Server& s, std::unique_ptr<Background>& running) {
  std::ofstream(folder / "server.key") << s.private_b64 << "\n";
  auto argv = prefix;
  argv.insert(argv.end(), {"wireguard-go", s.interface});
  running = std::make_unique<Background>(argv, folder / "wireguard-go.log",
                                         std::vector<std::string>{"WG_PROCESS_FOREGROUND=1"});
  ASSERT_TRUE(running->started());
  ASSERT_TRUE(
      wait_until([&] { return std::filesystem::exists(socket_path(s.interface)); }, std::chrono::seconds(5)))
      << std::ifstream(folder / "wireguard-go.log").rdbuf();

  std::vector<std::string> set = {"wg",
                                  "set",
                                  s.interface,
                                  "private-key",
                                  (folder / "server.key").string(),
                                  "listen-port",
                                  std::to_string(server_port),
                                  "peer",
                                  s.peer_public_b64,
                                  "allowed-ips",
                                  "10.99.0.2/32"};
  if (s.psk) {
    std::ofstream(folder / "server.psk") << *s.psk << "\n";
    set.insert(set.end(), {"preshared-key", (folder / "server.psk").string()});
  }
  if (s.peer_endpoint) set.insert(set.end(), {"endpoint", *s.peer_endpoint});
  ASSERT_TRUE(run_behind(prefix, set));
  ASSERT_TRUE(run_behind(prefix, {"ip", "addr", "add", "10.99.0.1/24", "dev", s.interface}));
  std::vector<std::string> up = {"ip", "link", "set", s.interface};
  if (s.mtu) up.insert(up.end(), {"mtu", std::to_string(*s.mtu)});
  up.push_back("up");
  ASSERT_TRUE(run_behind(prefix, up));
}

// wireguard-go's received and sent bytes for its one peer; 0, 0 when `wg`
// cannot tell.
inline std::pair<std::uint64_t, std::uint64_t> transfer(const std::vector<std::string>& prefix,
                                                        const std::string& interface) {
  auto full = prefix;
  full.insert(full.end(), {"wg", "show", interface, "transfer"});
  auto r = velk_lib::process::run(full);
  if (!r || !r->success()) return {0, 0};
  std::istringstream line(r->out);
  std::string key;
  std::uint64_t rx = 0, tx = 0;
  line >> key >> rx >> tx;
  return {rx, tx};
}

} // namespace velk_test::wireguard_go
