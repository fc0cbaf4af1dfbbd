// velkvpnd as a process in the test bed's client namespace, serving a real
// WireGuard tunnel to wireguard-go (and a stand-in openvpn program): however
// it ends, by SIGTERM in the middle of a bring-up or a teardown, while
// connected with the kill switch on, or killed outright and started again,
// the client's resolver file, routes, rules and firewall end as they were
// before the connect, and no program or private folder is left.
#include "tunnel_bed.hpp"

#include <signal.h>

#include <future>

#include "support/service_call.hpp"
#include "vpn/ipc.hpp"

namespace {

using namespace tunnel_bed;
namespace ipc = velk_lib::vpn::ipc;

// The host state a connection must leave as it found it.
struct HostState {
  std::string resolver, routes, routes6, rules, rules6, ruleset;
  bool operator==(const HostState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HostState& s) {
  return out << "resolver:\n"
             << s.resolver << "routes:\n"
             << s.routes << "routes6:\n"
             << s.routes6 << "rules:\n"
             << s.rules << "rules6:\n"
             << s.rules6 << "nft:\n"
             << s.ruleset;
}

// One request and its reply over the service socket, as JSON text; "" when
// none came in time.
std::string call(const std::filesystem::path& socket, const ipc::Request& request,
                 std::chrono::seconds limit = 10s) {
  const auto reply = velk_test::call_service(socket.string(), request, limit);
  return reply ? ipc::to_json_text(*reply) : "";
}

const std::string ok = R"({"kind":"ok"})";

class ServiceBed : public TunnelBed {
protected:
  void SetUp() override {
    TunnelBed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(tmp / "run");
    std::filesystem::create_directories(tmp / "private");
    std::ofstream(tmp / "openvpn")
        << "#!/bin/sh\n"
           "echo \"$$\" > \"$(dirname \"$0\")/openvpn.pid\"\n"
           "trap 'sleep 2; exit 0' TERM\n"
           "if [ -e \"$(dirname \"$0\")/ready\" ]; then echo 'Initialization Sequence "
           "Completed'; fi\n"
           "while :; do sleep 0.1; done\n";
    std::filesystem::permissions(tmp / "openvpn", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    service.reset();
    TunnelBed::TearDown();
  }

  std::filesystem::path socket() const { return tmp / "run" / "velkvpnd.sock"; }

  void start_service() {
    auto argv = bed->exec_prefix(Role::client);
    argv.push_back(VELKVPND_PROGRAM);
    const auto log = tmp / ("service" + std::to_string(starts++) + ".log");
    service = std::make_unique<Background>(
        argv, log,
        std::vector<std::string>{
            "VELKVPN_SOCKET_PATH=" + socket().string(), "TMPDIR=" + (tmp / "private").string(),
            "VELKVPND_CONFIG=" + (tmp / "none.conf").string(), "VELK_LOG=info", "VELK_LOG_STYLE=never",
            "VELKVPN_OPENVPN_BIN=" + (tmp / "openvpn").string()});
    service_log = log;
    ASSERT_TRUE(
        wait_until([&] { return call(socket(), ipc::request::Ping{}, 2s) == R"({"kind":"pong"})"; }, 15s))
        << log_text();
  }

  std::string log_text() const { return read_file(service_log); }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  // SIGTERM (or SIGKILL) to the service; its exit code.
  int end_service(int sig) {
    const pid_t pid = service->pid();
    ::kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 600; ++i) { // 30 s: the shutdown bounds itself well within that
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        service->forget();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string in_client(const std::vector<std::string>& argv) {
    auto r = bed->run(Role::client, argv);
    return r && r->success() ? r->out : "(" + velk_lib::process::command_line(argv) + " failed)";
  }

  HostState host_state() {
    return {read_file(bed->client_resolv_conf()),
            in_client({"ip", "route", "show", "table", "all"}),
            in_client({"ip", "-6", "route", "show", "table", "all"}),
            in_client({"ip", "rule", "show"}),
            in_client({"ip", "-6", "rule", "show"}),
            in_client({"nft", "list", "ruleset"})};
  }

  ipc::Request wireguard() const {
    velk_lib::vpn::WgConfig wg = service_wireguard();
    wg.dns = {*velk_lib::net::parse_ip("10.99.0.1")};
    return ipc::request::Connect{velk_lib::vpn::VpnConfig(wg)};
  }

  ipc::Request openvpn() const {
    velk_lib::vpn::OpenVpnConfig ovpn{
        "client\nremote " + std::string(TestBed::server_addr) + " 1194\nauth-user-pass\n", "alice", "secret"};
    return ipc::request::Connect{velk_lib::vpn::VpnConfig(ovpn)};
  }

  // Kill switch on, and one address range around the tunnel.
  static constexpr const char* bypassed = "10.77.9.0/24";
  void set_kill_switch_and_split() {
    ASSERT_EQ(call(socket(), ipc::request::SetKillSwitch{true}), ok);
    velk_lib::vpn::SplitPolicy policy;
    policy.nets = {{bypassed, velk_lib::vpn::SplitAction::Bypass}};
    ASSERT_EQ(call(socket(), ipc::request::SetSplitPolicy{policy}), ok);
  }

  // wireguard-go when asked for, then the host as it is before the service,
  // the service, the kill switch and the split rule.
  HostState begin(bool with_server) {
    if (with_server) start_server(std::nullopt);
    const HostState before = host_state();
    if (!HasFatalFailure()) start_service();
    if (!HasFatalFailure()) set_kill_switch_and_split();
    return before;
  }

  bool program_alive() {
    std::string pid;
    std::ifstream(tmp / "openvpn.pid") >> pid;
    return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
  }

  // Nothing of the engine's own is left beside the socket or in the private folder.
  void expect_nothing_left(const HostState& before) {
    EXPECT_EQ(host_state(), before) << log_text();
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "private")) << log_text();
    EXPECT_FALSE(program_alive());
    EXPECT_FALSE(std::filesystem::exists(tmp / "run" / "velkvpn-openvpn.pid"));
    EXPECT_FALSE(std::filesystem::exists(socket()));
  }

  std::unique_ptr<Background> service;
  std::filesystem::path service_log;
  int starts = 0;
};

TEST_F(ServiceBed, SigtermWhileConnectedWithTheKillSwitchRestoresTheHost) {
  const HostState before = begin(true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(call(socket(), wireguard()), ok) << log_text();
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s))
      << log_text();
  EXPECT_NE(host_state().ruleset.find("table inet velk_ks"), std::string::npos);
  EXPECT_EQ(read_file(bed->client_resolv_conf()), "nameserver 10.99.0.1\n");

  EXPECT_EQ(end_service(SIGTERM), 0) << log_text();
  expect_nothing_left(before);
  EXPECT_TRUE(logged("VPN(ks): nftables lockdown lifted")) << log_text();
}

TEST_F(ServiceBed, SigtermDuringATeardownWaitsForItsUndo) {
  std::ofstream(tmp / "ready") << "";
  const HostState before = begin(false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(call(socket(), openvpn()), ok) << log_text();
  EXPECT_NE(host_state().ruleset.find("table inet velk_ks"), std::string::npos);
  // The stand-in takes 2 s to end after SIGTERM: the disconnect is still
  // tearing down when the service is told to stop.
  auto disconnecting =
      std::async(std::launch::async, [&] { return call(socket(), ipc::request::Disconnect{}, 20s); });
  ASSERT_TRUE(wait_until([&] { return logged("VPN(ovpn): stop requested — terminating openvpn"); }, 10s))
      << log_text();
  EXPECT_EQ(end_service(SIGTERM), 0) << log_text();
  disconnecting.wait();
  expect_nothing_left(before);
  EXPECT_TRUE(logged("VPN(ovpn): exited cleanly after SIGTERM")) << log_text();
}

TEST_F(ServiceBed, SigtermDuringAnOpenVpnBringUpUndoesIt) {
  const HostState before = begin(false);
  if (HasFatalFailure()) return;
  // The stand-in never reports the tunnel up: the bring-up waits.
  auto connecting = std::async(std::launch::async, [&] { return call(socket(), openvpn(), 30s); });
  ASSERT_TRUE(wait_until([&] { return logged("VPN(ovpn): [2/3] launching openvpn, awaiting tunnel"); }, 10s))
      << log_text();
  ASSERT_TRUE(wait_until([&] { return program_alive(); }, 5s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(end_service(SIGTERM), 0) << log_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  connecting.wait();
  expect_nothing_left(before);
  EXPECT_TRUE(logged("VPN(ovpn): bring-up given up — stopping openvpn")) << log_text();
}

TEST_F(ServiceBed, SigtermDuringAWireGuardBringUpUndoesIt) {
  const HostState before = begin(true);
  if (HasFatalFailure()) return;
  auto connecting = std::async(std::launch::async, [&] { return call(socket(), wireguard(), 30s); });
  ASSERT_TRUE(wait_until([&] { return logged("VPN: TUN device"); }, 10s)) << log_text();
  EXPECT_EQ(end_service(SIGTERM), 0) << log_text();
  connecting.wait();
  expect_nothing_left(before);
}

TEST_F(ServiceBed, KillNineIsRepairedAtTheNextStart) {
  const HostState before = begin(true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(call(socket(), wireguard()), ok) << log_text();
  const HostState connected = host_state();
  ASSERT_NE(connected.ruleset.find("table inet velk_ks"), std::string::npos);
  ASSERT_NE(connected.routes.find(std::string(bypassed) + " via"), std::string::npos) << connected;

  EXPECT_EQ(end_service(SIGKILL), 128 + SIGKILL);
  // The device went with the process; everything else it changed stays.
  EXPECT_NE(host_state(), before);
  start_service();
  if (HasFatalFailure()) return;
  EXPECT_EQ(host_state(), before) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("VPN: undoing what an unclean exit left: restore /etc/resolv.conf"), std::string::npos)
      << log;
  EXPECT_NE(log.find("VPN: undoing what an unclean exit left: nft delete table inet velk_ks"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VPN: undoing what an unclean exit left: ip route del " + std::string(bypassed)),
            std::string::npos)
      << log;
  EXPECT_EQ(end_service(SIGTERM), 0) << log_text();
  expect_nothing_left(before);
}

} // namespace
