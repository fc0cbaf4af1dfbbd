// The OpenVPN tunnel against a real openvpn server in the test bed's server
// namespace: a tiny PKI made with openssl, user name and password checked by
// a script on the server side, over UDP and over TCP. The engine runs only in
// the client namespace, inside the driver program.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "client_profiles.hpp"
#include "util/process.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn.hpp"
#include "vpn/in_process/tunnels/program_peer.hpp"
#include "vpn/openvpn_profile_reader.hpp"

namespace {

using namespace std::chrono_literals;
using velk_test::read_file;
using velk_test::TestBed;
using velk_test::program_peer::DriverResult;
using velk_test::program_peer::sh;

class OpenVpnPeer : public velk_test::program_peer::ProgramPeer {
protected:
  void SetUp() override {
    ProgramPeer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string d = dir.path().string();
    // The PKI (a CA and a server certificate) and the password check, which
    // notes each user name it is given in "received".
    const auto made = sh("sh " MAKE_SERVER_PKI " " + d + "; cd " + d + R"SH(
      printf '#!/bin/sh\nsed -n 1p "$1" >> "${0%%/*}/received"\n[ -e "${0%%/*}/slow" ] && sleep 1\n[ "$(sed -n 1p "$1")" = alice ] && [ "$(sed -n 2p "$1")" = "correct horse" ]\n' > check.sh
      chmod 755 check.sh
    )SH");
    ASSERT_TRUE(made.ok) << made.output;
  }

  // `pushed` goes to the client before the usual pushes; `extra` ends the
  // configuration.
  void start_server(const std::string& proto, const std::string& pushed = "", const std::string& extra = "") {
    const std::string d = dir.path().string();
    std::ofstream(dir / "server.conf")
        << "dev tun\nproto " << proto << "\nport 1194\nlocal " << TestBed::server_addr << "\n"
        << "topology subnet\nserver 10.8.0.0 255.255.255.0\n"
        << "ca " << d << "/ca.crt\ncert " << d << "/server.crt\nkey " << d << "/server.key\ndh none\n"
        << "verify-client-cert none\nusername-as-common-name\n"
        << "script-security 2\nauth-user-pass-verify " << d << "/check.sh via-file\n"
        << "tmp-dir " << d << "\n"
        << pushed << "push \"redirect-gateway def1\"\nkeepalive 2 10\nverb 3\n"
        << extra;
    ProgramPeer::start_server({"openvpn", "--config", (dir / "server.conf").string()}, "server.log");
    if (HasFatalFailure()) return;
    // Ready when it listens (UDP: once the sequence is complete).
    for (int i = 0; i < 100; ++i) {
      if (read_file(dir / "server.log").find("Initialization Sequence Completed") != std::string::npos)
        return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "openvpn server did not come up:\n" << read_file(dir / "server.log");
  }

  std::string profile(const std::string& proto, int port = 1194) {
    return "client\ndev tun\nproto " + proto + "\nremote " + std::string(TestBed::server_addr) + " " +
           std::to_string(port) +
           "\nnobind\nremote-cert-tls server\nauth-user-pass\nverb 3\nconnect-retry 1\n<ca>\n" +
           read_file(dir / "ca.crt") + "</ca>\n";
  }

  DriverResult drive(const std::string& profile_text, const std::string& password, int timeout_s = 30,
                     std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::ofstream(dir / "client.ovpn") << profile_text;
    std::vector<std::string> args = {"profile=" + (dir / "client.ovpn").string(), "user=alice",
                                     "pass=" + password, "timeout_s=" + std::to_string(timeout_s),
                                     "url=http://" + std::string(TestBed::internet_host) + "/ip"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("VELKVPN_OPENVPN_PIDFILE=" + (dir / "ovpn.pid").string());
    return drive_program("openvpn", args, env);
  }
};

TEST_F(OpenVpnPeer, ConnectsAndCarriesTrafficOverUdpAndTcp) {
  for (const auto& [server_proto, client_proto] :
       std::vector<std::pair<std::string, std::string>>{{"udp", "udp"}, {"tcp-server", "tcp-client"}}) {
    start_server(server_proto);
    if (HasFatalFailure()) return;
    auto r = drive(profile(client_proto), "correct horse");
    EXPECT_EQ(r.line("result"), "ok") << r.out << r.err << read_file(dir / "server.log");
    EXPECT_EQ(r.line("state"), "connected");
    // Through the tunnel the internet sees the server's address.
    EXPECT_EQ(r.line("http"), std::string(TestBed::server_addr)) << r.err;
    EXPECT_EQ(r.line("folders"), "0");
    EXPECT_NE(r.err.find("VPN(ovpn): [3/3] tunnel up — connected"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VPN(ovpn): exited cleanly after SIGTERM"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "ovpn.pid"));
    server.reset();
  }
}

TEST_F(OpenVpnPeer, WrongPasswordIsAnAuthenticationFailure) {
  start_server("udp");
  if (HasFatalFailure()) return;
  auto r = drive(profile("udp"), "wrong horse");
  EXPECT_EQ(r.line("result"), "error authentication failed (check credentials)") << r.out << r.err;
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenVpnPeer, SilentServerTimesOut) {
  // Something that takes the datagrams and never answers.
  auto argv = bed->exec_prefix(Role::server);
  argv.insert(argv.end(), {"socat", "-u", "UDP4-RECV:1195", "OPEN:/dev/null"});
  velk_test::Background silent(argv, dir / "silent.log");
  const int timeout_ms = 4000;
  auto r = drive(profile("udp", 1195), "correct horse", timeout_ms / 1000);
  EXPECT_EQ(r.line("result"), "error connection timed out") << r.out << r.err;
  EXPECT_EQ(r.line("state"), "error");
  const auto elapsed = std::stoi(r.line("elapsed_ms"));
  EXPECT_GE(elapsed, timeout_ms);
  EXPECT_LT(elapsed, timeout_ms + 8000);
  EXPECT_NE(r.err.find("VPN(ovpn): timed out waiting for tunnel"), std::string::npos) << r.err;
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenVpnPeer, DisconnectDuringTheBringUpSupersedesIt) {
  // The server takes a second to check a password, so the disconnect comes
  // while the bring-up still waits; it ends superseded whether the tunnel
  // then comes up or is refused.
  std::ofstream(dir / "slow") << "";
  start_server("udp");
  if (HasFatalFailure()) return;
  for (const char* password : {"correct horse", "wrong horse"}) {
    auto r = drive(profile("udp"), password, 30, {"supersede_ms=300"});
    EXPECT_EQ(r.line("disconnect"), "ok state_after_disconnect=disconnected") << r.out << r.err;
    EXPECT_EQ(r.line("result"), "error connection superseded by a newer request") << r.out << r.err;
    EXPECT_EQ(r.line("state"), "disconnected");
    // The folder (with the credentials) is gone and no openvpn of ours is left.
    EXPECT_EQ(r.line("folders"), "0");
    EXPECT_FALSE(std::filesystem::exists(dir / "ovpn.pid"));
    auto left = velk_lib::process::run({"pgrep", "-f", (dir / "client-tmp" / "velkvpn-ovpn-").string()});
    EXPECT_TRUE(left && !left->success()) << (left ? left->out : "");
  }
}

// A refused profile fails the connect with its text, and openvpn is never
// started: the engine runs it through a wrapper that notes each start, and
// the pidfile never appears. The same wrapper then starts openvpn for an
// admitted profile, so the note would show a start.
TEST_F(OpenVpnPeer, RefusedProfileNeverStartsOpenvpn) {
  start_server("udp");
  if (HasFatalFailure()) return;
  const std::string d = dir.path().string();
  const auto wrapper = dir / "openvpn-noting";
  const auto starts = dir / "openvpn-starts";
  std::ofstream(wrapper) << "#!/bin/sh\necho started >> " << starts.string() << "\nexec "
                         << velk_lib::vpn::in_process::openvpn::resolve_binary() << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  // What a member must not reach: a file only root may read, one openvpn
  // would write over, a library it would load.
  std::ofstream(dir / "root-only") << "root-secret-user\nroot-secret-pass\n";
  std::filesystem::permissions(dir / "root-only",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(dir / "stats") << "kept\n";
  const std::string refused_start = "error OpenVPN profile refused: directive ";
  const std::string not_admitted =
      "\" is not allowed (it is not one of the client settings this app accepts)";
  const std::string credentials =
      "error OpenVPN profile refused: directive \"auth-user-pass\" is not allowed in this form (only a line "
      "\"auth-user-pass\" alone, which gets the account's user name and password)";
  struct Probe {
    std::string lines; // put after the working profile, whose bare credentials line comes first
    std::string result;
  };
  const std::vector<Probe> probes = {
      {"up /bin/touch\nscript-security 2\n", refused_start + "\"up" + not_admitted},
      {"show-pkcs11-ids " + d + "/evil.so\n", refused_start + "\"show-pkcs11-ids" + not_admitted},
      {"memstats " + d + "/stats\n", refused_start + "\"memstats" + not_admitted},
      // The bare line is ours; a later one with a file would win.
      {"auth-user-pass\nauth-user-pass " + d + "/root-only\n", credentials},
      {"setenv opt auth-user-pass " + d + "/root-only\n",
       "error OpenVPN profile refused: directive \"setenv opt\" is not allowed (it makes openvpn apply the "
       "directive that follows)"},
      {"<connection>\nremote " + std::string(TestBed::server_addr) + " 1194\nauth-user-pass " + d +
           "/root-only\n</connection>\n",
       credentials},
  };
  const std::vector<std::string> env = {"VELKVPN_OPENVPN_BIN=" + wrapper.string()};
  for (const auto& probe : probes) {
    auto r = drive(profile("udp") + probe.lines, "correct horse", 30, {}, env);
    EXPECT_EQ(r.line("result"), probe.result) << probe.lines << r.out << r.err;
    EXPECT_EQ(r.line("state"), "error") << probe.lines;
    EXPECT_EQ(r.line("folders"), "0") << probe.lines;
    EXPECT_EQ(r.err.find("launching openvpn"), std::string::npos) << probe.lines << r.err;
    EXPECT_FALSE(std::filesystem::exists(starts)) << probe.lines << read_file(starts);
    EXPECT_FALSE(std::filesystem::exists(dir / "ovpn.pid")) << probe.lines;
  }
  EXPECT_EQ(read_file(dir / "stats"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "received")) << read_file(dir / "received");
  // The wrapper does note a start.
  auto r = drive(profile("udp"), "correct horse", 30, {}, env);
  EXPECT_EQ(r.line("result"), "ok") << r.out << r.err;
  EXPECT_EQ(read_file(starts), "started\n");
  EXPECT_EQ(read_file(dir / "received"), "alice\n");
}

// openvpn 2.6 reads every admitted client profile without an error: the
// table admits directives openvpn knows, in the forms it takes.
TEST(OpenVpnProfileReading, OpenvpnReadsEveryAdmittedProfile) {
  const auto program = velk_lib::vpn::in_process::openvpn::resolve_binary();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "openvpn not installed";
  velk_test::TempDir dir;
  for (const auto& [what, profile] : velk_test::openvpn_profiles::admitted_client_profiles()) {
    EXPECT_FALSE(velk_lib::vpn::in_process::openvpn::refused_directive(profile)) << what;
    std::ofstream(dir / "probe.ovpn") << profile << "velkend\n";
    velk_lib::process::Options o;
    o.timeout = 10s;
    auto r = velk_lib::process::run({program, "--config", (dir / "probe.ovpn").string()}, o);
    ASSERT_TRUE(r) << r.error();
    const auto said = r->out + r->err;
    EXPECT_NE(said.find(": velkend ("), std::string::npos) << what << "\n" << said;
  }
}

// The profile check reads a profile as openvpn itself does. In each profile
// "@" stands where a directive may hide: the check must refuse "up" there
// exactly when openvpn, handed the profile with an unknown word in its
// place, stops at that word (it read the line as a directive) rather than at
// the unknown last line. Where an earlier line is itself a directive that is
// not admitted, the refusal names that one.
TEST(OpenVpnProfileReading, AgreesWithOpenvpnOnWhereDirectivesAre) {
  const auto program = velk_lib::vpn::in_process::openvpn::resolve_binary();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "openvpn not installed";
  velk_test::TempDir dir;
  struct Case {
    std::string profile;
    bool directive;           // openvpn reads "@" as a directive
    std::string named = "up"; // what the refusal names then
  };
  const std::vector<Case> cases = {
      {"ignore-unknown-option \xC2\xA0<ca>\n\xC2\xA0<ca>\n@ /bin/true\n</ca>\n", true, "\xC2\xA0<ca>"},
      {"<ca>\n" + std::string(255, 'A') + "</ca>\n@ /bin/true\n", true},
      {"ignore-unknown-option </cert>\n<ca>\n</cax\n<cert>\n</ca>\n@ /bin/true\n</cert>\n", true},
      {"<connection>\nremote a 1194\n#" + std::string(256, '0') + "@ /bin/true\n</connection>\n", true},
      {"\"@\"/bin/true\n", true},
      {"\\ @ /bin/true\n", true},
      {"--<ca>\nAAAA\n</ca>\n@ /bin/true\n", true},
      {"--<dh>\nAAAA\n</dh>\n@ /bin/true\n", true, "<dh>"},
      {"<ca>\nAAAA\n</ca>trailing\n@ /bin/true\n", true},
      {"<ca>\n" + std::string(254, 'A') + "</ca>\n@ /bin/true\n</ca>\n", false},
      {"<ca>\nAAAA\n\xC2\xA0</ca>\n@ /bin/true\n</ca>\n", false},
      {"  <ca>  \n@ /bin/true\n</ca>\n\"<cert>\"\n@ /bin/true\n</cert>\n", false},
      {"<key> # comment\n@ /bin/true\n</key>\n", false},
      {"remote a 1194 # @ /bin/true\n\\#@ /bin/true\n", false},
  };
  auto with = [](std::string text, const std::string& word) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at))
      text.replace(at, 1, word);
    return text;
  };
  for (const auto& c : cases) {
    const auto refused = velk_lib::vpn::in_process::openvpn::refused_directive(with(c.profile, "up"));
    EXPECT_EQ(refused.has_value(), c.directive) << c.profile << " -> " << refused.value_or("");
    if (refused && c.directive) {
      EXPECT_TRUE(refused->starts_with("OpenVPN profile refused: directive \"" + c.named + "\" "))
          << c.profile << " -> " << *refused;
    }

    std::ofstream(dir / "probe.ovpn") << with(c.profile, "velkprobe") << "velkend\n";
    velk_lib::process::Options o;
    o.timeout = 10s;
    auto r = velk_lib::process::run({program, "--config", (dir / "probe.ovpn").string()}, o);
    ASSERT_TRUE(r) << r.error();
    const auto said = r->out + r->err;
    const auto stopped_at = said.find(": velkprobe (") != std::string::npos ? "velkprobe"
                            : said.find(": velkend (") != std::string::npos ? "velkend"
                                                                            : "elsewhere";
    EXPECT_EQ(stopped_at, std::string(c.directive ? "velkprobe" : "velkend")) << c.profile << "\n" << said;
  }
}

// The servers the kill switch lets through are exactly the remotes openvpn
// tries, on the profiles above where "@" stands where a directive may hide
// (there a remote of its own), and on profiles whose remotes a split on
// "remote " lines reads otherwise. openvpn is asked itself: at --verb 4 it
// lists its connection profiles once it has read the whole profile, then
// stops at the stand-in certificate before it opens a device or a socket.
// A profile it refuses gives it no remote to try.
TEST(OpenVpnProfileReading, KillSwitchServersAreTheRemotesOpenvpnTries) {
  namespace reader = velk_lib::vpn::openvpn_profile;
  const auto program = velk_lib::vpn::in_process::openvpn::resolve_binary();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "openvpn not installed";
  velk_test::TempDir dir;
  std::ofstream(dir / "stand-in.pem") << "not a certificate\n";
  const std::string at = "remote 127.0.0.9 1195";
  std::vector<std::string> profiles = {
      "ignore-unknown-option \xC2\xA0<ca>\n\xC2\xA0<ca>\n@\n</ca>\n",
      "<ca>\n" + std::string(255, 'A') + "</ca>\n@\n",
      "ignore-unknown-option </cert>\n<ca>\n</cax\n<cert>\n</ca>\n@\n</cert>\n",
      "<connection>\nremote 127.0.0.2 1194\n#" + std::string(256, '0') + "@\n</connection>\n",
      "\"@\"\n",
      "--<ca>\nAAAA\n</ca>\n@\n",
      "<ca>\nAAAA\n</ca>trailing\n@\n",
      "<ca>\n" + std::string(254, 'A') + "</ca>\n@\n</ca>\n",
      "<ca>\nAAAA\n\xC2\xA0</ca>\n@\n</ca>\n",
      "  <ca>  \n@\n</ca>\n\"<cert>\"\n@\n</cert>\n",
      "<key> # comment\n@\n</key>\n",
      "remote 127.0.0.2 1194 # @\n\\#@\n",
      "remote 127.0.0.2\nremote 127.0.0.3 99 tcp\nport 1300\nrport 1400\n",
      "remote 127.0.0.2\r\n<connection>\nremote\t127.0.0.3\n</connection>\nremote 127.0.0.4\n",
      "port 1300\n<connection>\nremote 127.0.0.2\n</connection>\nrport 1500\n<connection>\n"
      "remote 127.0.0.3\nremote 127.0.0.4 5\n</connection>\n<connection>\nremote 127.0.0.5\nport 44\n"
      "</connection>\nport 9\n",
      "--remote 127.0.0.2\nremote \"127.0.0.3\" 1195\n# remote 127.0.0.4\n;remote 127.0.0.5\n<ca>\n"
      "remote 127.0.0.6\n</ca>\n",
      "remote 127.0.0.2\nremote \"127.0.0.3\n",
      "<connection>\nremote 127.0.0.2\n<ca>\nA\n</connection>\n",
  };
  for (const auto& [what, profile] : velk_test::openvpn_profiles::admitted_client_profiles())
    profiles.push_back(profile);
  for (auto profile : profiles) {
    for (auto place = profile.find('@'); place != std::string::npos; place = profile.find('@', place))
      profile.replace(place, 1, at);
    const auto file = reader::as_config_file(profile);
    std::ofstream(dir / "probe.ovpn", std::ios::binary | std::ios::trunc) << file;
    const auto stand_in = (dir / "stand-in.pem").string();
    velk_lib::process::Options o;
    o.timeout = 10s;
    std::vector<std::string> args = {program,    "--config", (dir / "probe.ovpn").string(),
                                     "--client", "--verb",   "4",
                                     "--mute",   "0",        "--dev",
                                     "null",     "--ca",     stand_in};
    if (profile.find("<pkcs12>") == std::string::npos)
      args.insert(args.end(), {"--cert", stand_in, "--key", stand_in});
    auto r = velk_lib::process::run(args, o);
    ASSERT_TRUE(r) << r.error();
    const auto said = r->out + r->err;
    // "Connection profiles [0]:", "  remote = '10.1.2.3'", "  remote_port = '1194'".
    std::vector<reader::Remote> tried;
    for (const auto line : reader::profile_lines(said)) {
      const auto message = velk_lib::vpn::in_process::openvpn::log_message(line);
      const auto quoted = [&](std::string_view head) -> std::optional<std::string> {
        const auto at_head = message.find(head);
        if (at_head == std::string_view::npos || !message.ends_with('\'')) return std::nullopt;
        return std::string(message.substr(at_head + head.size(), message.size() - at_head - head.size() - 1));
      };
      if (message.find("Connection profiles [") != std::string_view::npos) tried.emplace_back();
      if (tried.empty()) continue;
      if (auto host = quoted("  remote = '")) tried.back().host = *host;
      if (auto port = quoted("  remote_port = '")) tried.back().port = *port;
    }
    const bool ran = said.find("Connection profiles END") != std::string::npos;
    if (!ran) tried.clear();
    EXPECT_EQ(reader::remotes(reader::read_config(file)), tried) << profile << "\n" << said;
    // And the addresses the kill switch lets through are those hosts.
    std::vector<velk_lib::net::IpAddress> hosts;
    for (const auto& remote : tried) {
      if (auto ip = velk_lib::net::parse_ip(remote.host)) hosts.push_back(*ip);
    }
    if (hosts.size() == tried.size()) {
      EXPECT_EQ(velk_lib::vpn::in_process::endpoint_ips_from_config(
                    velk_lib::vpn::OpenVpnConfig{profile, "u", "p"}),
                hosts)
          << profile;
    }
  }
}

// A server that pushes text made to look like the client's own lines: the
// physical device "opened" and the sequence "completed". The kill switch must
// not let traffic out through the physical device, and that text alone
// must not count as the tunnel being up.
class OpenVpnLyingPeer : public OpenVpnPeer {
protected:
  void start_lying_server(const std::string& extra) {
    const std::string physical(TestBed::client_link);
    start_server("udp",
                 "push \"echo msg TUN/TAP device " + physical +
                     " opened\"\n"
                     "push \"echo msg Initialization Sequence Completed\"\n",
                 extra);
  }
};

TEST_F(OpenVpnLyingPeer, PushedDeviceNeverReachesTheKillSwitch) {
  start_lying_server("");
  if (HasFatalFailure()) return;
  auto r = drive(profile("udp"), "correct horse", 30, {"kill_switch=1"});
  EXPECT_EQ(r.line("result"), "ok") << r.out << r.err;
  // The kill switch lets out the tunnel's own device only.
  EXPECT_EQ(r.line("accepted_devices"), "tun0") << r.out << r.err;
  EXPECT_EQ(r.line("folders"), "0");
}

TEST_F(OpenVpnLyingPeer, PushedCompletionAloneIsNotConnected) {
  // The client's own device cannot open ("dev" names the physical device),
  // so only the pushed text says the tunnel is up.
  start_lying_server("");
  if (HasFatalFailure()) return;
  auto text = profile("udp");
  text.replace(text.find("dev tun\n"), 8, "dev " + std::string(TestBed::client_link) + "\ndev-type tun\n");
  auto r = drive(text, "correct horse", 10, {"kill_switch=1"});
  EXPECT_TRUE(r.line("result").starts_with("error ")) << r.out << r.err;
  EXPECT_EQ(r.err.find("[3/3] tunnel up"), std::string::npos) << r.err;
  EXPECT_EQ(r.line("folders"), "0");
}

// openvpn's route to its server through the physical gateway goes with the
// connection, also when openvpn was killed and could not remove it itself.
TEST_F(OpenVpnPeer, RouteToTheServerGoesWhenOpenvpnWasKilled) {
  start_server("udp");
  if (HasFatalFailure()) return;
  const std::string server(TestBed::server_addr);
  auto r = drive(profile("udp"), "correct horse", 30,
                 {"kill_pidfile=" + (dir / "ovpn.pid").string(), "server_routes=1", "server=" + server});
  ASSERT_EQ(r.line("result"), "ok") << r.out << r.err;
  EXPECT_EQ(r.line("after_kill"), "error") << r.out << r.err;
  EXPECT_EQ(r.line("server_routes"), "") << r.out << r.err;
  // A connection that ends normally leaves none either.
  r = drive(profile("udp"), "correct horse", 30, {"server_routes=1", "server=" + server});
  ASSERT_EQ(r.line("result"), "ok") << r.out << r.err;
  EXPECT_EQ(r.line("server_routes"), "") << r.out << r.err;
  // A route to the server that was there before is not openvpn's: it stays.
  const std::string gateway(TestBed::lan_gateway);
  auto added = bed->run(Role::client, {"ip", "route", "add", server + "/32", "via", gateway});
  ASSERT_TRUE(added && added->success()) << (added ? added->err : added.error());
  r = drive(profile("udp"), "correct horse", 30,
            {"kill_pidfile=" + (dir / "ovpn.pid").string(), "server_routes=1", "server=" + server});
  ASSERT_EQ(r.line("result"), "ok") << r.out << r.err;
  EXPECT_EQ(r.line("server_routes"), server + " via " + gateway + " dev " + std::string(TestBed::client_link))
      << r.out << r.err;
}

} // namespace
