// The user's whole journey, with no part of Velk faked: the test bed with
// the fake account backend on its internet host and wireguard-go on its
// server, the real velkvpnd in its client namespace, and the real window
// (built with the fake backend as its backend setting) driven through the
// page by journey_driver, which runs inside the client namespace.
//
// Off until the page and the VPN and account commands have landed: configure
// a build of its own with -DVELK_E2E_JOURNEY=ON (see CMakeLists.txt).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using velk_test::TestBed;
using Role = TestBed::Role;

class Journey : public ::testing::Test {
protected:
  void SetUp() override {
#if !VELK_E2E_JOURNEY
    GTEST_SKIP() << "end-to-end journey is off: configure with -DVELK_E2E_JOURNEY=ON";
#endif
    VELK_REQUIRE_ROOT();
    auto made = TestBed::create();
    ASSERT_TRUE(made) << made.error();
    bed.emplace(std::move(*made));
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ok({"sh", MAKE_AUTHORITY, (tmp / "tls").string(), std::string(TestBed::internet_host)});
    // The client trusts the test authority through its own /etc/ssl.
    const fs::path ssl = fs::path("/etc/netns") / bed->ns(Role::client) / "ssl";
    fs::copy("/etc/ssl", ssl, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(ssl / "certs/ca-certificates.crt", std::ios::app) << slurp(tmp / "tls/ca.pem");
    start_wireguard();
    start_backend();
    start_service();
  }
  void TearDown() override {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) it->reset();
    if (!wg_if.empty()) fs::remove("/var/run/wireguard/" + wg_if + ".sock");
    bed.reset();
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void ok(const std::vector<std::string>& argv, std::optional<Role> role = std::nullopt) {
    auto r = role ? bed->run(*role, argv) : velk_lib::process::run(argv);
    ASSERT_TRUE(r && r->success()) << velk_lib::process::command_line(argv) << ": " << (r ? r->err : r.error());
  }
  std::string out_of(const std::vector<std::string>& argv, const std::string& input = {}) {
    velk_lib::process::Options o;
    o.stdin_data = input;
    auto r = velk_lib::process::run(argv, o);
    return r && r->success() ? std::string(velk_lib::text::trim(r->out)) : std::string();
  }
  void background(Role role, std::vector<std::string> argv, const std::string& log,
                  std::vector<std::string> env = {}) {
    auto full = bed->exec_prefix(role);
    full.insert(full.end(), argv.begin(), argv.end());
    programs.push_back(std::make_unique<velk_test::Background>(full, tmp / log, env));
  }

  void start_wireguard() {
    wg_if = velk_test::unique_name("wgj");
    const std::string server_key = out_of({"wg", "genkey"}), client_key = out_of({"wg", "genkey"});
    std::ofstream(tmp / "server.key") << server_key << "\n";
    background(Role::server, {"wireguard-go", wg_if}, "wireguard-go.log", {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(velk_test::wait_until([&] { return fs::exists("/var/run/wireguard/" + wg_if + ".sock"); }, 5s));
    ok({"wg", "set", wg_if, "private-key", (tmp / "server.key").string(), "listen-port", "51820", "peer",
        out_of({"wg", "pubkey"}, client_key), "allowed-ips", "10.99.0.2/32"},
       Role::server);
    ok({"ip", "addr", "add", "10.99.0.1/24", "dev", wg_if}, Role::server);
    ok({"ip", "link", "set", wg_if, "up"}, Role::server);
    std::ofstream(tmp / "wg-client.conf") << "[Interface]\nPrivateKey = " << client_key
                                          << "\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = "
                                          << out_of({"wg", "pubkey"}, server_key) << "\nEndpoint = "
                                          << TestBed::server_addr << ":51820\nAllowedIPs = 0.0.0.0/0\n";
  }

  void start_backend() {
    json servers = json::array({{{"vpn_server_id", 1}, {"ip_id", 1}, {"ip", TestBed::server_addr},
                                 {"countryName", "Test bed"}, {"countryShortCode", "TB"},
                                 {"server_name", "Bed WireGuard"}, {"server_city", "Local"}, {"is_free", 1},
                                 {"type", 5}, {"typeTxt", "WireGuard"}, {"priority", 1},
                                 {"configs", {{"wireguard", {{"file", (tmp / "wg-client.conf").string()}}}}}}});
    std::ofstream(tmp / "accounts.json") << json{{"code", "4242"}, {"accounts", json::array()}, {"servers", servers}};
    background(Role::internet,
               {FAKE_BACKEND, "--listen", std::string(TestBed::internet_host) + ":443", "--cert",
                (tmp / "tls/server.pem").string(), "--key", (tmp / "tls/server.key").string(), "--accounts",
                (tmp / "accounts.json").string(), "--log", (tmp / "requests.log").string(), "--ready-file",
                (tmp / "backend.port").string()},
               "backend.log");
    ASSERT_TRUE(velk_test::wait_until([&] { return fs::exists(tmp / "backend.port"); }, 5s)) << slurp(tmp / "backend.log");
  }

  void start_service() {
    background(Role::client, {VELKVPND}, "velkvpnd.log", {"VELKVPN_SOCKET_PATH=" + socket().string()});
    ASSERT_TRUE(velk_test::wait_until([&] { return fs::exists(socket()); }, 5s)) << slurp(tmp / "velkvpnd.log");
  }
  fs::path socket() const { return tmp / "velkvpnd.sock"; }

  // The client's network state that a finished journey must leave as it found it.
  std::string client_state() {
    std::string state;
    for (auto argv : {std::vector<std::string>{"ip", "route", "show", "table", "all"},
                      {"ip", "rule"}, {"nft", "list", "ruleset"}, {"ip", "-br", "link"}}) {
      auto r = bed->run(Role::client, argv);
      state += r ? r->out : r.error();
    }
    return state + slurp(bed->client_resolv_conf());
  }

  std::vector<json> requests() {
    std::vector<json> lines;
    std::istringstream in(slurp(tmp / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  velk_test::TempDir tmp;
  std::optional<TestBed> bed;
  std::string wg_if;
  std::vector<std::unique_ptr<velk_test::Background>> programs;
};

// First start to a WireGuard tunnel and back, with the file fallback for the
// store ("Continue anyway": no Secret Service in the window's session).
TEST_F(Journey, SignUpConnectWireGuardSignOut) {
  const std::string before = client_state();
  auto driver = bed->run(Role::client,
                         {JOURNEY_DRIVER, "--gtest_filter=Steps.SignUpConnectWireGuardSignOut"},
                         {.timeout = 8min,
                          .env = {"VELKVPN_SOCKET_PATH=" + socket().string(), "E2E_ARTIFACTS=" VELK_ARTIFACT_DIR,
                                  "E2E_VELK=" VELK_AUTOMATED}});
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_TRUE(driver->success()) << driver->out << driver->err << "\nvelkvpnd:\n" << slurp(tmp / "velkvpnd.log");
  EXPECT_EQ(client_state(), before) << "routes, rules, firewall or resolver left changed";

  // What the backend saw: sign-up, code, sign-in, a download to connect (1)
  // and the notice after the disconnect (0).
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r["path"]);
  auto seen = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  EXPECT_TRUE(seen("/ping.php"));
  EXPECT_TRUE(seen("/v1/app/sign-up"));
  EXPECT_TRUE(seen("/v1/app/token-verification"));
  EXPECT_TRUE(seen("/v1/app/login"));
  std::vector<int> kinds;
  for (const auto& r : requests())
    if (r["path"] == "/v1/app/wireguard-user-con-download") kinds.push_back(r["body"].value("connection_type", -1));
  EXPECT_EQ(kinds, (std::vector<int>{1, 0}));
}

} // namespace
