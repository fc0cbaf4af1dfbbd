// The OpenConnect tunnel against a real ocserv in the test bed's server
// namespace: a self-signed certificate made with openssl, a password file made
// with ocpasswd, the certificate trusted only through a pin in a root-owned
// service configuration file. The engine runs only in the client namespace,
// inside the driver program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "util/text.hpp"
#include "vpn/in_process/tunnels/program_peer.hpp"

namespace {

using namespace std::chrono_literals;
using velk_test::read_file;
using velk_test::TestBed;
using velk_test::program_peer::DriverResult;
using velk_test::program_peer::sh;

// Gives each test a running gateway, then checks the results and the log text of one driver run
// against it. SetUp makes the key, certificate and password file, computes the certificate's pin,
// starts ocserv in the server namespace and waits until the client side can reach its port. A test
// calls trust first if it wants a pin accepted, since the configuration must be in place before
// drive starts the program. The results are read with r.line, the log from r.err.
constexpr int k_port = 4443;

class OpenConnectPeer : public velk_test::program_peer::ProgramPeer {
protected:
  void SetUp() override {
    ProgramPeer::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so this one has
    // to stop by itself.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string d = dir.path().string();
    // ocserv's workers run as nobody and reach the socket in this folder.
    ::chmod(d.c_str(), 0755);
    // The password goes in twice because ocpasswd asks for it again as confirmation. The pin is
    // the base64 SHA-256 of the public key in DER form, not of the whole certificate, so it
    // depends on the key alone. The raw string leaves \n for printf to expand.
    const auto made = sh("cd " + d + R"SH(
      openssl req -x509 -newkey rsa:2048 -nodes -keyout oc.key -out oc.crt -subj /CN=velk-test-gateway -days 2 \
        -addext subjectAltName=IP:10.77.2.2 2>/dev/null
      printf 'bob-pass\nbob-pass\n' | ocpasswd -c ocpasswd bob
      openssl x509 -in oc.crt -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary \
        | openssl base64 -A > pin.txt
    )SH");
    ASSERT_TRUE(made.ok) << made.output;
    pin = "pin-sha256:" + std::string(velk_lib::text::trim(read_file(dir / "pin.txt")));
    std::ofstream(dir / "ocserv.conf")
        << "auth = \"plain[passwd=" << d << "/ocpasswd]\"\n"
        << "tcp-port = " << k_port << "\nlisten-host = " << TestBed::server_addr << "\n"
        << "socket-file = " << d << "/ocserv.sock\n"
        << "server-cert = " << d << "/oc.crt\nserver-key = " << d << "/oc.key\n"
        << "run-as-user = nobody\nrun-as-group = nogroup\nisolate-workers = false\n"
        << "max-clients = 8\nmax-same-clients = 4\nkeepalive = 300\ndpd = 60\n"
        << "try-mtu-discovery = false\nauth-timeout = 60\ncookie-timeout = 300\n"
        << "use-occtl = false\npid-file = " << d << "/ocserv.pid\n"
        << "device = vpns\nipv4-network = 10.9.0.0\nipv4-netmask = 255.255.255.0\n"
        << "route = default\nping-leases = false\n";
    // With -f ocserv stays in the foreground, so the process launched here remains the server.
    start_server({"ocserv", "-f", "-c", (dir / "ocserv.conf").string()}, "ocserv.log");
    if (HasFatalFailure()) return;
    // Up to 100 tries with 0.1 s between them, so at least ten seconds pass before giving up. bash
    // is named explicitly because /dev/tcp is a feature of that shell, not a real file; the test
    // connection closes when it exits.
    for (int i = 0; i < 100; ++i) {
      auto r = bed->run(Role::client, {"bash", "-c", "exec 3<>/dev/tcp/10.77.2.2/" + std::to_string(k_port)});
      if (r && r->success()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "ocserv did not come up:\n" << read_file(dir / "ocserv.log");
  }

  // The service configuration with one trusted pin for the gateway; the
  // engine reads it at connect (VELKVPND_CONFIG).
  void trust(const std::string& trusted) {
    const auto path = dir / "velkvpnd.conf";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the driver starts. The pin is passed with its "pin-sha256:" prefix, and a second call
    // replaces the file.
    std::ofstream(path) << "allowed_group=velkvpn\ntrusted_gateway_pin=" << TestBed::server_addr << " "
                        << trusted << "\n";
    ::chmod(path.c_str(), 0644);
  }

  // The driver takes whole seconds, so timeout_ms is divided by 1000 and rounded down: 3000 gives
  // 3, and so would 3900.
  DriverResult drive(std::vector<std::string> extra, const std::string& password = "bob-pass",
                     int port = k_port, int timeout_ms = 30000, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"server=" + std::string(TestBed::server_addr),
                                     "port=" + std::to_string(port),
                                     "user=bob",
                                     "pass=" + password,
                                     "timeout_s=" + std::to_string(timeout_ms / 1000),
                                     "url=http://" + std::string(TestBed::internet_host) + "/ip"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The configuration path is passed even if trust was not called; it then names a file that
    // does not exist.
    env.insert(env.begin(), {"VELKVPN_OPENCONNECT_PIDFILE=" + (dir / "occ.pid").string(),
                             "VELKVPND_CONFIG=" + (dir / "velkvpnd.conf").string()});
    return drive_program("openconnect", args, env);
  }

  std::string pin;
};

TEST_F(OpenConnectPeer, WithoutATrustedPinTheSelfSignedCertificateFails) {
  auto r = drive({});
  EXPECT_TRUE(r.line("result").starts_with("error ")) << r.out << r.err;
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  // With no pin configured there is nothing to compare, so the separate certificate probe must not
  // run; openconnect's own check rejects the certificate.
  EXPECT_EQ(r.err.find("probing"), std::string::npos);
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenConnectPeer, TheRightPinConnectsAndCarriesTraffic) {
  trust(pin);
  auto r = drive({});
  ASSERT_EQ(r.line("result"), "ok") << r.out << r.err << read_file(dir / "ocserv.log");
  EXPECT_EQ(r.line("state"), "connected");
  // The page answers with the gateway's address, which shows that the request went out through the
  // tunnel.
  EXPECT_EQ(r.line("http"), std::string(TestBed::server_addr)) << r.out << r.err;
  EXPECT_NE(r.err.find("VPN(occ): trusting gateway cert " + pin), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VPN(occ): [3/3] tunnel up — connected"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VPN(occ): exited cleanly after SIGTERM"), std::string::npos) << r.err;
  EXPECT_EQ(r.line("folders"), "0");
  // The orderly disconnect at the end of the driver run removes the pidfile.
  EXPECT_FALSE(std::filesystem::exists(dir / "occ.pid"));
}

TEST_F(OpenConnectPeer, AWrongPinFailsBeforeTheConnection) {
  // 42 letters plus "E=" make 44 characters, the base64 length of a 32-byte hash. The pin is well
  // formed and so fails on comparison, not on its shape.
  const std::string wrong = "pin-sha256:" + std::string(42, 'B') + "E=";
  trust(wrong);
  auto r = drive({});
  EXPECT_EQ(r.line("result"), "error gateway certificate pin " + pin + " is not among the trusted pins for " +
                                  std::string(TestBed::server_addr) + "; not connecting")
      << r.out << r.err;
  // The mismatch is found by the probe, so openconnect is not launched and no password is sent.
  EXPECT_EQ(r.err.find("launching openconnect"), std::string::npos);
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenConnectPeer, AWrongPasswordIsAnAuthenticationFailure) {
  // With the right pin the run gets past the certificate, so the password is the one thing left to
  // fail.
  trust(pin);
  auto r = drive({}, "not-bobs");
  EXPECT_EQ(r.line("result"), "error authentication failed (check credentials)") << r.out << r.err;
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenConnectPeer, AnUnreachableGatewayHitsTheProbeTimeOut) {
  // A port whose connection attempts vanish without an answer.
  velk_lib::process::Options nft;
  // Dropped packets get no reply, so the connection attempt hangs. A port that is merely closed
  // would refuse at once and the time-out would not be reached.
  nft.stdin_data =
      "table inet velkdrop {\n chain input {\n  type filter hook input priority 0;\n"
      "  tcp dport 4444 drop\n }\n}\n";
  auto drop = bed->run(Role::server, {"nft", "-f", "-"}, nft);
  ASSERT_TRUE(drop && drop->success()) << (drop ? drop->err : drop.error());
  const int timeout_ms = 3000;
  trust(pin);
  auto r = drive({}, "bob-pass", 4444, timeout_ms);
  EXPECT_EQ(r.line("result"), "error cert-pin probe timed out (gateway unreachable?)") << r.out << r.err;
  const auto elapsed = std::stoi(r.line("elapsed_ms"));
  // The driver measures only the connect, not its own start-up, so the 3000 ms limit must show
  // here with at most two seconds on top.
  EXPECT_GE(elapsed, timeout_ms);
  EXPECT_LT(elapsed, timeout_ms + 2000);
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenConnectPeer, TheVpncScriptSeesTheSplitEnvironment) {
  const auto wrapper = dir / "wrapper-vpnc-script";
  const auto seen = dir / "split-env.txt";
  std::ofstream(wrapper) << "#!/bin/sh\n[ \"$reason\" = connect ] && env | grep '^CISCO_SPLIT_INC' | sort > "
                         << seen << "\nexec /usr/share/vpnc-scripts/vpnc-script \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  trust(pin);
  auto r = drive({"include=203.0.113.9/24", "include=192.168.1.0/24"}, "bob-pass", k_port, 30000,
                 {"VELKVPN_VPNC_SCRIPT=" + wrapper.string()});
  ASSERT_TRUE(r.line("result").starts_with("ok")) << r.out << r.err;
  EXPECT_EQ(read_file(seen),
            "CISCO_SPLIT_INC=2\n"
            "CISCO_SPLIT_INC_0_ADDR=192.168.1.0\n"
            "CISCO_SPLIT_INC_0_MASK=255.255.255.0\n"
            "CISCO_SPLIT_INC_0_MASKLEN=24\n"
            "CISCO_SPLIT_INC_1_ADDR=203.0.113.0\n"
            "CISCO_SPLIT_INC_1_MASK=255.255.255.0\n"
            "CISCO_SPLIT_INC_1_MASKLEN=24\n");
  // The internet host lies in 203.0.113.0/24: it is reached through the tunnel.
  EXPECT_EQ(r.line("http"), std::string(TestBed::server_addr)) << r.err;
  EXPECT_NE(r.err.find("VPN(occ): split include mode — 2 v4 / 0 v6 tunnel net(s)"), std::string::npos);
}

// The kill switch lets out the tunnel device openconnect opened.
TEST_F(OpenConnectPeer, TheKillSwitchLetsOutTheTunnelDevice) {
  trust(pin);
  auto r = drive({"kill_switch=1"});
  ASSERT_EQ(r.line("result"), "ok") << r.out << r.err;
  EXPECT_EQ(r.line("accepted_devices"), "tun0") << r.out << r.err;
  EXPECT_EQ(r.line("http"), std::string(TestBed::server_addr)) << r.out << r.err;
}

} // namespace
