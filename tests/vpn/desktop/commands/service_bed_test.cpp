// The page's commands end to end: vpn_connect with a configuration from an
// https fake backend, through the service client to the real velkvpnd in
// the test bed's client namespace, against wireguard-go and ss-server;
// vpn_status while traffic flows; vpn_disconnect and its notice.
#include <fstream>

#include "support.hpp"
#include "ss_peer.hpp"
#include "vpn/in_process/tunnels/wireguard/tunnel_bed.hpp"
#include "vpn/desktop/commands.hpp"
#include "vpn/desktop/daemon.hpp"

namespace cmd = velk_lib::vpn::commands;
namespace vpn = velk_lib::vpn;
using nlohmann::json;
using velk_lib::Outcome;
using velk_test::Reply;
using velk_test::run;
using velk_test::TestBed;
using Role = TestBed::Role;
using namespace std::chrono_literals;

namespace {

// Account uses these both for the stored login and for encrypting the configuration, so the two
// must agree or decryption fails. The expected request body further down spells them out again and
// has to change with them.
const std::string kUser = "bed@example.com";
const std::string kPassword = "bed password";

// velkvpnd inside the bed's client namespace, with its socket, pidfiles and
// private folders under `dir`.
class Service {
public:
  // Starts the program but does not wait for its socket; callers poll serving() before the first
  // command. The socket path comes from dir_, which the initializer list sets before the body
  // calls socket().
  Service(const TestBed& bed, const std::filesystem::path& dir) : dir_(dir) {
    auto argv = bed.exec_prefix(Role::client);
    argv.push_back(VELKVPND_PROGRAM);
    process_ = std::make_unique<velk_test::Background>(
        argv, dir / "velkvpnd.log",
        std::vector<std::string>{"VELKVPN_SOCKET_PATH=" + socket(),
                                 "VELKVPN_OPENVPN_PIDFILE=" + (dir / "ovpn.pid").string(),
                                 "VELKVPN_OPENCONNECT_PIDFILE=" + (dir / "occ.pid").string(),
                                 "VELKVPND_CONFIG=" + (dir / "no-such.conf").string(),
                                 "TMPDIR=" + dir.string(), "VELK_LOG=info", "VELK_LOG_STYLE=never"});
    front = std::make_shared<vpn::DaemonBackend>(socket());
  }
  std::string socket() const { return (dir_ / "velkvpnd.sock").string(); }
  // Serving: a status request is answered by the service, not by the client's failure record.
  bool serving() {
    // Failure records made by the client begin with "daemon", as in "daemon connect: ...". An
    // error with any other beginning came from the service, so it still counts as serving.
    auto status = run(front->status());
    return !status.error || !status.error->starts_with("daemon");
  }
  std::string log() const {
    // The file is read anew on each call, so a failure message shows the log up to that moment; a
    // file that cannot be opened gives an empty string.
    std::ifstream in(dir_ / "velkvpnd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<vpn::DaemonBackend> front;

private:
  std::filesystem::path dir_;
  // Declared last, so it is destroyed first, before the client in front.
  std::unique_ptr<velk_test::Background> process_;
};

// The fake backend and the store of a signed-in user whose next download is `config`.
struct Account {
  explicit Account(const std::string& path, const std::string& config) : backend(authority) {
    // Has to come before update_store below: it deletes the data folder and loads the key, so
    // anything stored earlier would be lost.
    velk_test::fresh_store();
    // Every request to this path gets the same reply, which matters because one connect makes two
    // of them.
    backend.server.on(
        path, Reply{200, json{{"code", 200}, {"data", velk_test::encrypt(kUser, kPassword, config)}}.dump()});
    auto done = velk_lib::secure_store::update_store([&](json& store) {
      store["logged_user_name"] = kUser;
      store["logged_user_password"] = kPassword;
      store["temp-base-url"] = backend.base();
    });
    EXPECT_TRUE(done) << (done ? "" : done.error());
  }
  // Must stay above backend: members are built in this order, and backend takes its certificate
  // and key from here.
  velk_test::TestAuthority authority;
  velk_test::HttpsBackend backend;
};

// A failed command gives a null value, so a comparison of "state" fails as a normal expectation,
// while reading a byte count from it throws.
json status_of(const std::shared_ptr<vpn::DaemonBackend>& front) {
  auto out = run(cmd::vpn_status(front));
  return out ? json::parse(out->dump()) : json();
}

// Connect, traffic, status, disconnect, notice: the same steps for every tunnel type.
// `counted`: whether the engine's tunnel of this kind counts its traffic in
// the status (its Shadowsocks tunnel does not yet).
void connect_carry_disconnect(Service& service, Account& account, std::int64_t type, const std::string& path,
                              const std::function<std::optional<std::string>(const std::string&)>& http,
                              bool counted) {
  // The ASSERTs here leave only this function, so the calling tests check for failures themselves
  // and then add the logs.
  ASSERT_TRUE(tunnel_bed::wait_until([&] { return service.serving(); }, 15s)) << service.log();
  // 21 and 22 return in the request body as vpnServerId and ipId. The type does not:
  // connection_type is 0 there for both tunnels.
  Outcome connected = run(cmd::vpn_connect(service.front, cmd::ConnectRequest{21, 22, type}));
  ASSERT_EQ(connected, Outcome(nullptr)) << service.log();

  json status = status_of(service.front);
  EXPECT_EQ(status["state"], "connected") << status.dump();
  EXPECT_TRUE(status["connectedSinceMs"].is_number()) << status.dump();
  // Taken before the transfer, so bytes already counted while connecting cannot help to pass the
  // check below.
  const std::uint64_t rx_before = status["bytesRx"].get<std::uint64_t>();
  auto body = http("/bytes/1000000");
  EXPECT_TRUE(body && body->size() == 1000000u) << service.log();
  if (counted) {
    // Polled for up to 5 s, so the counter need not be current the moment the transfer ends.
    EXPECT_TRUE(tunnel_bed::wait_until(
        [&] { return status_of(service.front)["bytesRx"].get<std::uint64_t>() > rx_before + 1000000u; }, 5s))
        << status_of(service.front).dump();
    EXPECT_GT(status_of(service.front)["bytesTx"].get<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(status_of(service.front)["state"], "connected");

  EXPECT_EQ(run(cmd::vpn_disconnect(service.front)), Outcome(nullptr));
  EXPECT_EQ(status_of(service.front)["state"], "disconnected");
  // Read after the disconnect, so the count of two also shows that status and disconnect sent
  // nothing to this backend. The size is asserted first because the lines below index both
  // entries.
  auto requests = account.backend.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[1].path, path);
  // Compared as text, so the key order counts: it is alphabetical, as nlohmann::json writes
  // objects.
  EXPECT_EQ(requests[1].body,
            R"({"connection_type":0,"ipId":22,"password":"bed password","username":"bed@example.com",)"
            R"("vpnServerId":21})");
}

class WireGuardBed : public tunnel_bed::TunnelBed {};

TEST_F(WireGuardBed, ConnectStatusDisconnectThroughTheService) {
  start_server(std::nullopt);
  // A fatal failure inside start_server ends only that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // Pairs the client's private key with the server's public key. AllowedIPs covers all IPv4
  // traffic, so the requests below go through the tunnel.
  const std::string config =
      "[Interface]\nPrivateKey = " + client_keys.private_b64 +
      "\nAddress = 10.99.0.2/24\nDNS = 10.99.0.1\n\n[Peer]\nPublicKey = " + server_keys.public_b64 +
      "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + std::string(TestBed::server_addr) + ":" +
      std::to_string(tunnel_bed::server_port) + "\n";
  Account account("/v1/app/wireguard-user-con-download", config);
  Service service(*bed, tmp.path());
  connect_carry_disconnect(
      service, account, 5, "/v1/app/wireguard-user-con-download",
      [&](const std::string& path) { return http(path, 20s); }, true);
  if (HasFailure()) ADD_FAILURE() << diagnostics() << "\nvelkvpnd:\n" << service.log();
  // With the tunnel gone, the server must see the bed's own client address and not 10.99.0.2.
  EXPECT_EQ(http("/ip", 5s), std::string(TestBed::client_addr)) << "straight out again";
}

TEST(ShadowsocksBed, ConnectStatusDisconnectThroughTheService) {
  VELK_REQUIRE_ROOT();
  auto peer = velk_test::Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  velk_test::Peer& p = **peer;
  // The link carries method and password, joined by a colon, as Base64 before the "@", and the
  // server's address and port after it.
  const std::string link = "ss://" + velk_lib::base64::encode(p.method + ":" + velk_test::Peer::password) +
                           "@" + std::string(TestBed::server_addr) + ":" +
                           std::to_string(velk_test::Peer::ss_port);
  Account account("/v1/app/shadowsocks-user-con-download", link);
  velk_test::TempDir dir;
  Service service(p.bed, dir.path());
  connect_carry_disconnect(
      service, account, 4, "/v1/app/shadowsocks-user-con-download",
      [&](const std::string& path) -> std::optional<std::string> {
        auto out = p.curl(path, 20);
        // A failed transfer becomes nullopt, which the size check reports as a failure along with
        // the service log.
        if (!out.success()) return std::nullopt;
        return out.out;
      },
      false);
  if (::testing::Test::HasFailure())
    ADD_FAILURE() << "velkvpnd:\n" << service.log() << "\nss-server:\n" << p.log();
  // Runs even when the shared steps stopped early, so a device left behind by a half-finished
  // connect shows up as well.
  EXPECT_FALSE(p.device_exists());
}

} // namespace
