// The user's whole journey, with no part of Velk faked: the test bed with
// the fake account backend on its internet host and wireguard-go on its
// server, the real velkvpnd in its client namespace, and the real window
// (built with the fake backend as its backend setting) driven through the
// page by journey_driver, which runs inside the client namespace.
//
// Off until the page and the VPN and account commands have landed: configure
// a build of its own with -DVELK_E2E_JOURNEY=ON (see CMakeLists.txt).
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "support/files.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace {

using velk_test::read_file;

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
    ok({"sh", MAKE_AUTHORITY, (tmp / "tls").string(), std::string(TestBed::backend_host)});
    // The client trusts the test authority through its own /etc/ssl.
    const fs::path ssl = fs::path("/etc/netns") / bed->ns(Role::client) / "ssl";
    fs::copy("/etc/ssl", ssl, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream(ssl / "certs/ca-certificates.crt", std::ios::app) << read_file(tmp / "tls/ca.pem");
    start_wireguard();
    start_shadowsocks();
    start_openvpn();
    start_ocserv();
    // A host beyond the local networks, which the kill switch does not let through.
    ok({"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}, Role::internet);
    background(Role::internet,
               {TestBed::internet_server().string(), "--http", "198.51.100.1:80", "--udp", "198.51.100.1:7"},
               "far-host.log");
  }
  void TearDown() override {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) it->reset();
    if (!wg_if.empty()) fs::remove("/var/run/wireguard/" + wg_if + ".sock");
    bed.reset();
  }

  void ok(const std::vector<std::string>& argv, std::optional<Role> role = std::nullopt) {
    auto r = role ? bed->run(*role, argv) : velk_lib::process::run(argv);
    ASSERT_TRUE(r && r->success()) << velk_lib::process::command_line(argv) << ": "
                                   << (r ? r->err : r.error());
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
    ASSERT_TRUE(
        velk_test::wait_until([&] { return fs::exists("/var/run/wireguard/" + wg_if + ".sock"); }, 5s));
    ok({"wg", "set", wg_if, "private-key", (tmp / "server.key").string(), "listen-port", "51820", "peer",
        out_of({"wg", "pubkey"}, client_key), "allowed-ips", "10.99.0.2/32"},
       Role::server);
    ok({"ip", "addr", "add", "10.99.0.1/24", "dev", wg_if}, Role::server);
    ok({"ip", "link", "set", wg_if, "up"}, Role::server);
    // The resolver through the tunnel, so a connect changes the client's
    // resolver file and a disconnect must put it back.
    std::ofstream(tmp / "wg-client.conf")
        << "[Interface]\nPrivateKey = " << client_key
        << "\nAddress = 10.99.0.2/32\nDNS = 10.99.0.1\n\n[Peer]\nPublicKey = "
        << out_of({"wg", "pubkey"}, server_key) << "\nEndpoint = " << TestBed::server_addr
        << ":51820\nAllowedIPs = 0.0.0.0/0\n";
  }

  void start_shadowsocks() {
    const std::string method = "chacha20-ietf-poly1305", password = "bed ss password";
    background(Role::server,
               {"ss-server", "-s", std::string(TestBed::server_addr), "-p", "8388", "-k", password, "-m",
                method, "-u"},
               "ss-server.log");
    ASSERT_TRUE(velk_test::wait_until(
        [&] {
          auto r = bed->run(Role::server, {"ss", "-Htln", "sport = :8388"});
          return r && r->out.find("8388") != std::string::npos;
        },
        5s))
        << read_file(tmp / "ss-server.log");
    std::ofstream(tmp / "ss-client.txt") << "ss://" << velk_lib::base64::encode(method + ":" + password)
                                         << "@" << TestBed::server_addr << ":8388\n";
  }

  // openvpn over UDP with a CA and server certificate of its own, admitting
  // the test account's user name and password (checked by a script).
  void start_openvpn() {
    const fs::path d = tmp / "ovpn";
    fs::create_directories(d);
    ok({"sh", MAKE_SERVER_PKI, d.string()});
    ok({"sh", "-ec", "cd " + d.string() + R"SH(
      printf '#!/bin/sh\n[ "$(sed -n 1p "$1")" = tester@velk.test ] && [ "$(sed -n 2p "$1")" = tester-pass ]\n' > check.sh
      chmod 755 check.sh)SH"});
    std::ofstream(d / "server.conf")
        << "dev tun\nproto udp\nport 1194\nlocal " << TestBed::server_addr
        << "\ntopology subnet\nserver 10.8.0.0 255.255.255.0\nca " << (d / "ca.crt").string() << "\ncert "
        << (d / "server.crt").string() << "\nkey " << (d / "server.key").string()
        << "\ndh none\nverify-client-cert none\nusername-as-common-name\nscript-security 2\n"
        << "auth-user-pass-verify " << (d / "check.sh").string() << " via-file\ntmp-dir " << d.string()
        << "\npush \"redirect-gateway def1\"\nverb 3\n";
    background(Role::server, {"openvpn", "--config", (d / "server.conf").string()}, "openvpn-server.log");
    openvpn_pid = programs.back()->pid();
    ASSERT_TRUE(velk_test::wait_until(
        [&] {
          return read_file(tmp / "openvpn-server.log").find("Initialization Sequence Completed") !=
                 std::string::npos;
        },
        10s))
        << read_file(tmp / "openvpn-server.log");
    // The backend's template: the profile with the server's address and port
    // as placeholders, in Base64. A server that stops answering ends the
    // client after 8 s (the server pushes no keepalive that would turn this
    // into a restart).
    const std::string profile =
        "client\ndev tun\nproto udp\nremote remoteServerIP remotePort\nnobind\n"
        "ping 2\nping-exit 8\n"
        "remote-cert-tls server\nauth-user-pass\nverb 3\nconnect-retry 1\n<ca>\n" +
        read_file(d / "ca.crt") + "</ca>\n";
    std::ofstream(tmp / "ovpn-template.txt") << velk_lib::base64::encode(profile) << "\n";
  }

  // ocserv with the test account in its password file and a self-signed
  // certificate, which the service trusts through a pin in its configuration.
  void start_ocserv() {
    const fs::path d = tmp / "oc";
    fs::create_directories(d);
    // ocserv's workers run as nobody and reach the socket in this folder.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    ok({"sh", "-ec", "cd " + d.string() + R"SH(
      openssl req -x509 -newkey rsa:2048 -nodes -keyout oc.key -out oc.crt -subj /CN=velk-e2e-gateway -days 2 \
        -addext subjectAltName=IP:10.77.2.2 2>/dev/null
      printf 'tester-pass\ntester-pass\n' | ocpasswd -c ocpasswd tester@velk.test
      openssl x509 -in oc.crt -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary \
        | openssl base64 -A > pin.txt)SH"});
    std::ofstream(d / "ocserv.conf")
        << "auth = \"plain[passwd=" << (d / "ocpasswd").string() << "]\"\n"
        << "tcp-port = 4443\nlisten-host = " << TestBed::server_addr << "\n"
        << "socket-file = " << (d / "ocserv.sock").string() << "\n"
        << "server-cert = " << (d / "oc.crt").string() << "\nserver-key = " << (d / "oc.key").string() << "\n"
        << "run-as-user = nobody\nrun-as-group = nogroup\nisolate-workers = false\n"
        << "max-clients = 8\nmax-same-clients = 4\nkeepalive = 300\ndpd = 60\n"
        << "try-mtu-discovery = false\nauth-timeout = 60\ncookie-timeout = 300\n"
        << "use-occtl = false\npid-file = " << (d / "ocserv.pid").string() << "\n"
        << "device = vpns\nipv4-network = 10.9.0.0\nipv4-netmask = 255.255.255.0\n"
        << "route = default\nping-leases = false\n";
    background(Role::server, {"ocserv", "-f", "-c", (d / "ocserv.conf").string()}, "ocserv.log");
    ASSERT_TRUE(velk_test::wait_until(
        [&] {
          auto r = bed->run(Role::client, {"bash", "-c", "exec 3<>/dev/tcp/10.77.2.2/4443"});
          return r && r->success();
        },
        10s))
        << read_file(tmp / "ocserv.log");
    std::ofstream(tmp / "velkvpnd.conf")
        << "allowed_group=velkvpn\ntrusted_gateway_pin=" << TestBed::server_addr
        << " pin-sha256:" << velk_lib::text::trim(read_file(d / "pin.txt")) << "\n";
    fs::permissions(tmp / "velkvpnd.conf", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  }

  // One server entry of the backend's sign-in replies, with its configuration.
  // `port`: the one the entry's address names (OpenVPN's profile takes it).
  static json server(int id, const std::string& name, const std::string& city, int type,
                     const std::string& kind, const fs::path& config, const std::string& port = "") {
    const std::string ip = std::string(TestBed::server_addr) + (port.empty() ? "" : ":" + port);
    return {{"vpn_server_id", id},
            {"ip_id", id},
            {"ip", ip},
            {"countryName", "Test bed"},
            {"countryShortCode", "TB"},
            {"server_name", name},
            {"server_city", city},
            {"is_free", 1},
            {"type", type},
            {"priority", id},
            {"configs", config.empty() ? json::object() : json{{kind, {{"file", config.string()}}}}}};
  }

  void start_backend() {
    json servers =
        json::array({server(1, "Bed WireGuard", "Local", 5, "wireguard", tmp / "wg-client.conf"),
                     server(2, "Bed WireGuard B", "Harbour", 5, "wireguard", tmp / "wg-client.conf"),
                     server(3, "Bed Shadowsocks", "Dock", 4, "shadowsocks", tmp / "ss-client.txt"),
                     server(4, "Bed OpenVPN", "Quay", 1, "openvpn", tmp / "ovpn-template.txt", "1194"),
                     server(5, "Bed OpenConnect", "Pier", 2, "openconnect", {}, "4443")});
    std::ofstream(tmp / "accounts.json")
        << json{{"code", "4242"},
                {"accounts", json::array({{{"username", "tester@velk.test"}, {"password", "tester-pass"}}})},
                {"servers", servers}};
    background(Role::internet,
               {FAKE_BACKEND, "--listen", std::string(TestBed::backend_host) + ":443", "--cert",
                (tmp / "tls/server.pem").string(), "--key", (tmp / "tls/server.key").string(), "--accounts",
                (tmp / "accounts.json").string(), "--log", (tmp / "requests.log").string(), "--ready-file",
                (tmp / "backend.port").string()},
               "backend.log");
    ASSERT_TRUE(velk_test::wait_until([&] { return fs::exists(tmp / "backend.port"); }, 5s))
        << read_file(tmp / "backend.log");
  }

  void start_service() {
    background(
        Role::client, {VELKVPND}, "velkvpnd.log",
        {"VELKVPN_SOCKET_PATH=" + socket().string(), "VELKVPND_CONFIG=" + (tmp / "velkvpnd.conf").string()});
    ASSERT_TRUE(velk_test::wait_until([&] { return fs::exists(socket()); }, 5s))
        << read_file(tmp / "velkvpnd.log");
  }
  fs::path socket() const { return tmp / "velkvpnd.sock"; }

  // The client's network state that a finished journey must leave as it found it.
  std::string client_state() {
    std::string state;
    for (auto argv : {std::vector<std::string>{"ip", "route", "show", "table", "all"},
                      {"ip", "rule"},
                      {"nft", "list", "ruleset"},
                      {"ip", "-br", "link"}}) {
      auto r = bed->run(Role::client, argv);
      state += r ? r->out : r.error();
    }
    return state + read_file(bed->client_resolv_conf());
  }

  // `env`: more "NAME=value" entries for the driver. The client's network
  // state must be as the driver found it when it ends.
  void drive(const std::string& name, const std::string& session, std::vector<std::string> env = {});
  std::vector<std::string> paths();
  std::vector<int> downloads();

  std::vector<json> requests() {
    std::vector<json> lines;
    std::istringstream in(read_file(tmp / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  velk_test::TempDir tmp;
  std::optional<TestBed> bed;
  std::string wg_if;
  pid_t openvpn_pid = -1;
  std::vector<std::unique_ptr<velk_test::Background>> programs;
};

// Runs the page side, test `name` of journey_driver, inside the client
// namespace; `session` "keyring" gives the window a real gnome-keyring.
void Journey::drive(const std::string& name, const std::string& session, std::vector<std::string> env) {
  const std::string before = client_state();
  env.insert(env.end(), {"VELKVPN_SOCKET_PATH=" + socket().string(), "E2E_ARTIFACTS=" VELK_ARTIFACT_DIR,
                         "E2E_VELK=" VELK_AUTOMATED, "E2E_SESSION=" + session,
                         "E2E_RESOLV=" + bed->client_resolv_conf().string()});
  auto driver = bed->run(Role::client, {JOURNEY_DRIVER, "--gtest_filter=Steps." + name},
                         {.timeout = 8min, .env = std::move(env)});
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_TRUE(driver->success()) << driver->out << driver->err << "\nvelkvpnd:\n"
                                 << read_file(tmp / "velkvpnd.log");
  EXPECT_EQ(client_state(), before) << name << ": routes, rules, firewall or resolver left changed";
}

std::vector<std::string> Journey::paths() {
  std::vector<std::string> seen;
  for (const auto& r : requests()) seen.push_back(r["path"]);
  return seen;
}

// The connection types of the configuration downloads, in order: 1 for a
// connect, 0 for the notice after a disconnect.
std::vector<int> Journey::downloads() {
  std::vector<int> kinds;
  for (const auto& r : requests())
    if (r["path"].get<std::string>().ends_with("-user-con-download"))
      kinds.push_back(r["body"].value("connection_type", -1));
  return kinds;
}

// First start to a WireGuard tunnel and back with a real keyring, then a
// restart that keeps the session.
TEST_F(Journey, KeyringSignUpWireGuardKillSwitchRestart) {
  start_backend();
  start_service();
  drive("KeyringSignUpWireGuardKillSwitchRestart", "keyring");

  const auto seen = paths();
  for (const char* path :
       {"/ping.php", "/v1/app/sign-up", "/v1/app/token-verification", "/v1/app/login", "/ip"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), path), seen.end()) << path;
  // Three connects: from the server list, the kill switch's reconnect and
  // after the restart; a notice after each of the disconnects.
  const auto kinds = downloads();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 3) << ::testing::PrintToString(kinds);
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), 0), 3) << ::testing::PrintToString(kinds);
}

// The file fallback for the store ("Continue anyway": no Secret Service in
// the window's session), a refused password, WireGuard from the dashboard,
// then every other tunnel kind in turn.
TEST_F(Journey, NoKeyringSignInEveryTunnelKind) {
  start_backend();
  start_service();
  drive("NoKeyringSignInEveryTunnelKind", "none");
  std::vector<int> logins;
  for (const auto& r : requests())
    if (r["path"] == "/v1/app/login") logins.push_back(r["code"]);
  // The refused password, the accepted one (background account syncs sign in again after it).
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins[0], 401);
  EXPECT_EQ(logins[1], 200);
  // One request per sign-in: up to the first connect only the two typed
  // sign-ins reached the backend (the fresh sign-in is not synced again at once).
  std::vector<int> before_connect;
  for (const auto& r : requests()) {
    if (r["path"].get<std::string>().ends_with("-user-con-download")) break;
    if (r["path"] == "/v1/app/login") before_connect.push_back(r["code"]);
  }
  EXPECT_EQ(before_connect, (std::vector<int>{401, 200}));
  std::vector<std::string> kinds;
  for (const auto& path : paths())
    if (path.ends_with("-user-con-download")) kinds.push_back(path);
  for (const char* kind : {"/v1/app/shadowsocks-user-con-download", "/v1/app/openvpn-user-con-download"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
}

// Faults on the way, each shown on the page, with nothing left behind: the
// backend down during sign-in, then no service while signed in.
TEST_F(Journey, BackendDownThenNoService) {
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  // The HTTP client's own text reaches the page unchanged.
  drive("BackendDownAtSignIn", "none",
        {"E2E_HOME=" + home.string(), "E2E_EXPECT=Couldn't connect to server"});
  EXPECT_FALSE(fs::exists(tmp / "requests.log"));
  start_backend();
  drive("NoServiceAtConnect", "none", {"E2E_HOME=" + home.string()});
  // The page's three attempts, each with its download; no disconnect
  // succeeded, so no notice followed.
  EXPECT_EQ(downloads(), (std::vector<int>{1, 1, 1}));
}

// The server stops answering mid-session, with the kill switch on: the page
// reports the lost connection and the kill switch keeps holding until turned
// off. (The driver stops the openvpn server with SIGSTOP.)
TEST_F(Journey, ServerGoneMidSession) {
  start_backend();
  start_service();
  drive("ServerGoneWithKillSwitch", "none", {"E2E_SERVER_PID=" + std::to_string(openvpn_pid)});
  ::kill(openvpn_pid, SIGCONT); // so that it ends on its own when stopped
}

} // namespace
