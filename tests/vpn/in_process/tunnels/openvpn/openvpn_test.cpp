// The OpenVPN tunnel without a server: the profile check, the profile
// rewrite, route arguments, the preparation's folder and files, the program
// look-up, the output classification, and the supervisor against a stand-in
// program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "client_profiles.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn_bring_up.hpp"

namespace ovpn = velk_lib::vpn::in_process::openvpn;
namespace sv = velk_lib::vpn::in_process::supervisor;
namespace asio = boost::asio;
using velk_lib::vpn::in_process::SplitRoutes;
using namespace std::chrono_literals;

namespace {

using velk_test::read_file;

// The log target the captures listen to. It must be the tunnel's own, or the check that a plain
// full tunnel logs nothing would prove nothing.
constexpr const char* k_target = "velk_lib::vpn::in_process::openvpn";

// The structure starts zeroed, so a path that cannot be read gives 0, which matches none of the
// expected modes. The mask drops the file type and keeps the permission and special bits.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Points TMPDIR at a folder of the test's own for its lifetime.
struct PrivateTemp {
  velk_test::TempDir dir;
  PrivateTemp() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  // Runs before dir is destroyed, so TMPDIR never names a removed folder. An earlier value of the
  // variable is not restored.
  ~PrivateTemp() { ::unsetenv("TMPDIR"); }
};

// A default SplitRoutes means include mode, which adds "route-nopull" to a profile. Tests that
// want no route lines need this flag set.
SplitRoutes full_tunnel() {
  SplitRoutes routes;
  routes.full_tunnel = true;
  return routes;
}

} // namespace

std::string refused(std::string_view directive) {
  return "OpenVPN profile refused: directive \"" + std::string(directive) +
         "\" is not allowed (it is not one of the client settings this app accepts)";
}

std::string inline_only(std::string_view directive) {
  const std::string d(directive);
  return "OpenVPN profile refused: directive \"" + d +
         "\" is not allowed with a file name (it reads a file of this computer; give the content inline, as "
         "<" +
         d + "> ... </" + d + ">)";
}

// The counterpart for directives that are refused because of their file argument. The same
// directive may be accepted without one: "http-proxy p 8080" passes, and so does an inline <cert>
// block.
std::string file_refused(std::string_view directive) {
  return "OpenVPN profile refused: directive \"" + std::string(directive) +
         "\" is not allowed with a file name (it sends a file of this computer to another host)";
}

const std::string k_credentials_refused =
    "OpenVPN profile refused: directive \"auth-user-pass\" is not allowed in this form (only a line "
    "\"auth-user-pass\" alone, which gets the account's user name and password)";

const std::string k_setenv_opt_refused =
    "OpenVPN profile refused: directive \"setenv opt\" is not allowed (it makes openvpn apply the directive "
    "that follows)";

std::string script_security_refused(std::string_view level) {
  return "OpenVPN profile refused: directive \"script-security " + std::string(level) +
         "\" is not allowed (it lets openvpn run scripts)";
}

struct CheckCase {
  std::string profile;
  std::string refused; // the error text; empty: admitted
};

void expect_check(const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    const auto refused = ovpn::refused_directive(c.profile);
    if (c.refused.empty()) {
      EXPECT_FALSE(refused) << c.profile << " -> " << refused.value_or("");
    } else {
      EXPECT_EQ(refused.value_or("(admitted)"), c.refused) << c.profile;
    }
  }
}

TEST(OpenVpnProfileCheck, AdmitsWhatClientProfilesHold) {
  for (const auto& [what, profile] : velk_test::openvpn_profiles::admitted_client_profiles()) {
    const auto refused = ovpn::refused_directive(profile);
    EXPECT_FALSE(refused) << what << " -> " << refused.value_or("");
  }
}

TEST(OpenVpnProfileCheck, RefusesWhatIsNotAdmitted) {
  expect_check({
      // Programs, code, files written, control handed over: none is admitted.
      {"up /tmp/evil.sh\n", refused("up")},
      {"client\n  down /tmp/x\n", refused("down")},
      {"route-up x\n", refused("route-up")},
      {"route-pre-down x\n", refused("route-pre-down")},
      {"ipchange x\n", refused("ipchange")},
      {"tls-verify x\n", refused("tls-verify")},
      {"auth-user-pass-verify x via-env\n", refused("auth-user-pass-verify")},
      {"client-connect x\n", refused("client-connect")},
      {"client-disconnect x\n", refused("client-disconnect")},
      {"learn-address x\n", refused("learn-address")},
      {"plugin /lib/x.so\n", refused("plugin")},
      {"management 127.0.0.1 7505\n", refused("management")},
      {"management-hold\n", refused("management-hold")},
      {"log /etc/passwd\n", refused("log")},
      {"log-append /etc/passwd\n", refused("log-append")},
      {"status /etc/passwd\n", refused("status")},
      {"writepid /etc/passwd\n", refused("writepid")},
      {"cd /\n", refused("cd")},
      {"chroot /\n", refused("chroot")},
      {"config /etc/other.conf\n", refused("config")},
      {"daemon\n", refused("daemon")},
      {"tmp-dir /etc\n", refused("tmp-dir")},
      {"iproute /tmp/ip\n", refused("iproute")},
      {"engine dynamic\n", refused("engine")},
      {"providers legacy evil\n", refused("providers")},
      {"pkcs11-providers /lib/evil.so\n", refused("pkcs11-providers")},
      {"syslog\n", refused("syslog")},
      {"dev-node /dev/sda\n", refused("dev-node")},
      {"tls-crypt-v2-verify x\n", refused("tls-crypt-v2-verify")},
      {"dns-updown /tmp/x\n", refused("dns-updown")},
      {"replay-persist /etc/passwd\n", refused("replay-persist")},
      {"tls-export-cert /etc\n", refused("tls-export-cert")},
      // The faults of a list of refused directives: names it did not hold.
      {"show-pkcs11-ids /home/member/evil.so\n", refused("show-pkcs11-ids")},
      {"client\nmemstats /root/only-root\n", refused("memstats")},
      {"pkcs11-id x\n", refused("pkcs11-id")},
      {"askpass /root/key-pass\n", refused("askpass")},
      {"capath /root\n", refused("capath")},
      {"echo Initialization Sequence Completed\n", refused("echo")},
      {"mark 51820\n", refused("mark")},
      {"bind-dev eth0\n", refused("bind-dev")},
      {"user nobody\n", refused("user")},
      {"genkey secret /etc/passwd\n", refused("genkey")},
      {"mktun\n", refused("mktun")},
      {"dh /etc/dh.pem\n", refused("dh")},
      // Unknown names, and names only like admitted ones.
      {"velk-unknown 1\n", refused("velk-unknown")},
      {"upx 1\n", refused("upx")},
      {"up-delay\n", refused("up-delay")},
      {"status-version 2\n", refused("status-version")},
      {"remotex a\n", refused("remotex")},
      {"setenv-safe X 1\n", refused("setenv-safe")},
      {"route-nopull\nroute-delay 2\nauth-nocache\nauth-retry nointeract\nsetenv X up\n", ""},
      // openvpn matches names exactly, and so does the check.
      {"UP x\n", refused("UP")},
      {"Client\n", refused("Client")},
      // script-security above 1 lets openvpn run scripts.
      {"script-security 2\n", script_security_refused("2")},
      {"script-security 3\n", script_security_refused("3")},
      {"script-security\n", script_security_refused("")},
      {"script-security 1\n", ""},
      {"script-security 0\n", ""},
      // "setenv opt X" has openvpn apply X; other variables are only set.
      {"setenv opt up x\n", k_setenv_opt_refused},
      {"setenv opt auth-user-pass /root/only-root\n", k_setenv_opt_refused},
      {"setenv opt block-outside-dns\n", k_setenv_opt_refused},
      {"setenv OPT x\n", k_setenv_opt_refused},
      {"setenv opt\n", k_setenv_opt_refused},
      {"setenv FOO up\nsetenv FORWARD_COMPATIBLE 1\n", ""},
  });
}

TEST(OpenVpnProfileCheck, FileDirectivesOnlyInline) {
  std::vector<CheckCase> cases;
  for (const std::string name : {"ca", "cert", "key", "extra-certs", "pkcs12", "crl-verify", "secret",
                                 "tls-auth", "tls-crypt", "tls-crypt-v2", "http-proxy-user-pass"}) {
    cases.push_back({name + " /root/file\n", inline_only(name)});
    cases.push_back({"client\n" + name + "\n", inline_only(name)});
    cases.push_back({"<" + name + ">\nAAAA\n</" + name + ">\n", ""});
  }
  // openvpn 2.6 reads a line form's argument as a file name, "[inline]" too.
  cases.push_back({"tls-auth ta.key 1\n", inline_only("tls-auth")});
  cases.push_back({"tls-auth [inline] 1\n<tls-auth>\nAAAA\n</tls-auth>\n", inline_only("tls-auth")});
  cases.push_back({"crl-verify /etc/crl dir\n", inline_only("crl-verify")});
  cases.push_back(
      {"<connection>\nremote a\ntls-crypt /root/tc.key\n</connection>\n", inline_only("tls-crypt")});
  // The two fingerprint directives take no file in either form.
  cases.push_back(
      {"verify-hash 00:11 SHA1\n<verify-hash>\n00:11\n</verify-hash>\npeer-fingerprint 00:11\n", ""});
  // A directive of words is not read from a block; an unknown block is refused.
  cases.push_back({"<verb>\n3\n</verb>\n", refused("<verb>")});
  cases.push_back({"<setenv>\nopt up x\n</setenv>\n", refused("<setenv>")});
  cases.push_back({"<dh>\nAAAA\n</dh>\n", refused("<dh>")});
  cases.push_back({"<dh>\nAAAA\n", refused("<dh>")});
  // Proxy credentials from a file are sent to the proxy.
  cases.push_back({"http-proxy proxy.example 8080 /etc/shadow\n", file_refused("http-proxy")});
  cases.push_back({"http-proxy proxy.example 8080 /etc/shadow basic\n", file_refused("http-proxy")});
  cases.push_back({"http-proxy proxy.example 8080 AUTO\n", file_refused("http-proxy")}); // a file named AUTO
  cases.push_back({"socks-proxy proxy.example 1080 /root/creds\n", file_refused("socks-proxy")});
  cases.push_back({"<connection>\nremote a 1194\nhttp-proxy p 8080 /etc/shadow\n</connection>\n",
                   file_refused("http-proxy")});
  cases.push_back(
      {"http-proxy proxy.example 8080\nhttp-proxy p 8080 auto\nhttp-proxy p 8080 auto-nct ntlm\n"
       "socks-proxy p 1080\nsocks-proxy p\n",
       ""});
  // A connection block only inline, and not inside another.
  cases.push_back({"connection\n", refused("connection")});
  cases.push_back(
      {"<connection>\nremote a\n<connection>\nremote b\n</connection>\n", refused("<connection>")});
  expect_check(cases);
}

// Our own credentials line is the only one: the profile's bare line is
// replaced by it (rewrite_profile), and every other form is refused, so no
// later line can name a file of this computer.
TEST(OpenVpnProfileCheck, OnlyTheBareCredentialsLine) {
  expect_check({
      {"client\nauth-user-pass\n", ""},
      {"client\n \tauth-user-pass \t\r\nauth-user-pass\n", ""},
      {"auth-user-pass\nauth-user-pass /root/only-root\n", k_credentials_refused},
      {"auth-user-pass /etc/creds\n", k_credentials_refused},
      {"auth-user-pass \"\"\n", k_credentials_refused},
      {"<auth-user-pass>\nuser\npass\n</auth-user-pass>\n", k_credentials_refused},
      {"<connection>\nremote a\nauth-user-pass /root/only-root\n</connection>\n", k_credentials_refused},
      {"<connection>\nremote a\nauth-user-pass\n</connection>\n", k_credentials_refused},
      // Lines openvpn reads as the bare directive that rewrite_profile()
      // would not replace.
      {"auth-user-pass # ours\n", k_credentials_refused},
      {"\"auth-user-pass\"\n", k_credentials_refused},
      {"--auth-user-pass\n", k_credentials_refused},
      {"\xEF\xBB\xBF"
       "auth-user-pass\n",
       k_credentials_refused},
      // Lines rewrite_profile() replaces that openvpn reads otherwise.
      {"\xC2\xA0"
       "auth-user-pass\n",
       refused("\xC2\xA0"
               "auth-user-pass")},
      {"<ca>\nauth-user-pass\n</ca>\n", ""}, // inline data, not a directive
  });
}

TEST(OpenVpnProfileCheck, ReadsTheProfileAsOpenvpnDoes) {
  expect_check({
      {"client\nremote vpn.example.com 1194\nauth-user-pass\n", ""},
      // The ways openvpn itself reads a directive name.
      {"--up x\n", refused("up")},
      {"\"up\" x\n", refused("up")},
      {"'up' x\n", refused("up")},
      {"\"log\"/etc/passwd\n", refused("log")}, // a closing quote ends the word
      {"\\ up x\n", refused("up")},
      {"\xEF\xBB\xBFup x\n", refused("up")},
      {"\tup\tx\r\n", refused("up")},
      {"\vup\fx\n", refused("up")},
      {"----client\n", refused("--client")}, // openvpn takes one "--" off
      // Quotes inside a word are part of it, and so is "#".
      {"u\"p\" x\n", refused("u\"p\"")},
      {"up#x\n", refused("up#x")},
      // Comments start where a word would.
      {"# up x\n; down y\n  # up\nremote a 1194 # up x\nremote b ;up x\n\\#up\n", ""},
      // Inline data is not directives; a tag is a line whose one word is "<tag>".
      {"<ca>\nup\ndown\n</ca>\n", ""},
      {"<tls-crypt>\nlog\nstatus\n</tls-crypt>\n", ""},
      {"  <ca>  \nup\n</ca>\n\"<cert>\"\nup\n</cert>\n<key> # "
       "comment\nup\n</key>\n--<tls-auth>\nup\n</tls-auth>\n",
       ""},
      {"<ca> extra\nup x\n</ca>\n", refused("<ca>")},
      // Only ASCII white space: U+00A0 before a tag makes it a word, not a tag.
      {"ignore-unknown-option \xC2\xA0<ca>\n\xC2\xA0<ca>\nscript-security 2\nup /tmp/x\n</ca>\n",
       refused("\xC2\xA0<ca>")},
      {"\xC2\xA0<ca>\nup x\n</ca>\n", refused("\xC2\xA0<ca>")},
      {"<ca>\nAAAA\n\xC2\xA0</ca>\nup x\n</ca>\n", ""},
      // A block ends where openvpn ends it, and what follows is checked.
      {"<ca>\nAAAA\n  </ca>\nup x\n", refused("up")},
      {"<ca>\nAAAA\n</ca>trailing\nup x\n", refused("up")},
      {"<ca>\nAAAA\n</ca>\n<cert>\nBBBB\n</cert>\nlog x\n", refused("log")},
      {"<ca>\nAAAA\n</cax\nup x\n</ca>\n", ""},
      {"ignore-unknown-option </cert>\n<ca>\n</cax\n<cert>\n</ca>\nup x\n</cert>\n", refused("up")},
      // openvpn reads a block in pieces of 255 bytes; a piece may start with the closing tag.
      {"<ca>\n" + std::string(255, 'A') + "</ca>\nup x\n", refused("up")},
      {"<ca>\n" + std::string(254, 'A') + "</ca>\nup x\n</ca>\n", ""},
      // An unterminated block: openvpn stops there.
      {"<ca>\nAAAA\nup x\n", ""},
      // A connection block holds options again, read by openvpn's buffer parser:
      // 255 bytes of a longer line are kept, the next two dropped.
      {"<connection>\nremote a 1194\nup x\n</connection>\n", refused("up")},
      {"<connection>\nremote a 1194\n#" + std::string(256, '0') + "up x\n</connection>\n", refused("up")},
      {"<connection>\nremote a 1194\n#" + std::string(255, '0') + "up x\n</connection>\n", refused("p")},
      {"<connection>\nremote a\n</connection>\nup x\n", refused("up")},
      {"<connection>\nremote a\n<ca>\nup x\n</ca>\n</connection>\n", ""},
      // Lines openvpn cannot read stop it; they are refused here.
      {"verb 3 " + std::string(248, '0') + "\n",
       "OpenVPN profile refused: line 1 is longer than 254 characters"},
      {"verb 3 " + std::string(247, '0') + "\n", ""},
      {"client\n# " + std::string(300, 'x') + "\nup x\n",
       "OpenVPN profile refused: line 2 is longer than 254 characters"},
      {"remote \"a 1194\n", "OpenVPN profile refused: line 1 has no closing quotation mark"},
      {"remote 'a 1194\n", "OpenVPN profile refused: line 1 has no closing quotation mark"},
      {"u\\p x\n",
       "OpenVPN profile refused: line 1 has a backslash before a character other than \\, \" or "
       "white space"},
      {"<connection>\nremote \"a\n</connection>\n",
       "OpenVPN profile refused: line 1 of the connection block at line 1 has no closing quotation mark"},
  });
  EXPECT_TRUE(ovpn::refused_directive(std::string("client\n\0up x\n", 13)));
}

// The kill switch's servers: the remotes openvpn tries, in order.
TEST(OpenVpnServers, TheRemotesOpenvpnTries) {
  using velk_lib::net::parse_ip;
  struct Case {
    std::string profile;
    std::vector<velk_lib::net::IpAddress> servers;
  };
  const std::vector<Case> cases = {
      {"client\r\n  remote 192.0.2.20 443 udp\r\nremote 2001:db8::20\nremote\nremote-random\n"
       "remote 192.0.2.21 notaport\n# remote 192.0.2.99\n",
       {*parse_ip("192.0.2.20"), *parse_ip("2001:db8::20"), *parse_ip("192.0.2.21")}},
      // Read as openvpn reads it: with connection blocks only their remotes are
      // tried, a tab parts words too, and inline data holds no directive.
      {"remote 192.0.2.40\n<connection>\nremote\t192.0.2.41\n</connection>\n<ca>\n"
       "remote 192.0.2.42\n</ca>\n",
       {*parse_ip("192.0.2.41")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovpn::server_addresses(velk_lib::vpn::OpenVpnConfig{c.profile, "u", "p"}), c.servers)
        << c.profile;
  }
}

TEST(OpenVpnRoutes, AddressAndMask) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Pair>> cases = {
      {"10.1.2.3/8", Pair{{"10.1.2.3", "255.0.0.0"}}},
      {"192.168.1.0/24", Pair{{"192.168.1.0", "255.255.255.0"}}},
      {"1.2.3.4/0", Pair{{"1.2.3.4", "0.0.0.0"}}},
      {"1.2.3.4/32", Pair{{"1.2.3.4", "255.255.255.255"}}},
      {"1.2.3.4/+20", Pair{{"1.2.3.4", "255.255.240.0"}}},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4/4294967296", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"1.2.3/8", std::nullopt},
      {std::string("10.1.2.3\0x/8", 12), std::nullopt},
  };
  for (const auto& [cidr, expected] : cases) EXPECT_EQ(ovpn::v4_addr_mask(cidr), expected) << cidr;
}

TEST(OpenVpnProfileRewrite, CredentialsAndSplitLines) {
  // The path is used as text only; rewrite_profile() neither needs nor creates the file.
  const std::filesystem::path auth = "/tmp/velkvpn-ovpn-1-0/auth.txt";
  const std::string cred = "auth-user-pass /tmp/velkvpn-ovpn-1-0/auth.txt\n";
  SplitRoutes include;
  include.include_v4 = {"10.0.0.0/8", "bad", "192.168.1.7/24"};
  SplitRoutes exclude = full_tunnel();
  exclude.exclude_v4 = {"1.2.3.4/0", "1.2.3.4/33"};
  SplitRoutes v6 = full_tunnel();
  v6.exclude_v6 = {"2001:db8::/32"};
  struct Case {
    std::string profile;
    SplitRoutes routes;
    std::string out;
  };
  // A bare auth-user-pass line is replaced where it stands, even with spaces around it. One that
  // names a file is kept, and ours follows at the end to override it. Line ends become a plain
  // "\n", also after a last line that had none. Include mode writes "route-nopull" even with an
  // empty list, so that no pushed route is taken.
  const std::vector<Case> cases = {
      {"client\n  auth-user-pass \nverb 1\n", full_tunnel(), "client\n" + cred + "verb 1\n"},
      {"client\nauth-user-pass /etc/creds\n", full_tunnel(), "client\nauth-user-pass /etc/creds\n" + cred},
      {"", full_tunnel(), cred},
      {"a\r\nb\r\n", full_tunnel(), "a\nb\n" + cred},
      {"last line", full_tunnel(), "last line\n" + cred},
      {"", SplitRoutes{}, cred + "route-nopull\n"},
      {"", include,
       cred + "route-nopull\nroute 10.0.0.0 255.0.0.0 vpn_gateway\nroute 192.168.1.7 255.255.255.0 "
              "vpn_gateway\n"},
      {"", exclude, cred + "route 1.2.3.4 0.0.0.0 net_gateway\n"},
      {"", v6, cred},
  };
  for (const auto& c : cases) EXPECT_EQ(ovpn::rewrite_profile(c.profile, auth, c.routes), c.out) << c.profile;

  // Created after the loop, so that the lines logged by the table's cases cannot satisfy the
  // checks below.
  velk_test::LogCapture logs({k_target});
  ovpn::rewrite_profile("", auth, SplitRoutes{});
  EXPECT_TRUE(logs.has("info VPN(ovpn): applying split (include mode, 0 bypass / 0 tunnel v4 route(s))"));
  ovpn::rewrite_profile("", auth, include);
  EXPECT_TRUE(logs.has("warning VPN(ovpn): skipping malformed tunnel CIDR 'bad'"));
  // The count is that of the configured list, with the malformed entry included: three here,
  // though two route lines are written.
  EXPECT_TRUE(logs.has("applying split (include mode, 0 bypass / 3 tunnel v4 route(s))"));
  ovpn::rewrite_profile("", auth, exclude);
  EXPECT_TRUE(logs.has("warning VPN(ovpn): skipping malformed bypass CIDR '1.2.3.4/33'"));
  EXPECT_TRUE(logs.has("applying split (exclude mode, 2 bypass / 0 tunnel v4 route(s))"));
  const auto before = logs.lines().size();
  ovpn::rewrite_profile("", auth, full_tunnel());
  EXPECT_EQ(logs.lines().size(), before); // a plain full tunnel logs nothing
  ovpn::rewrite_profile("", auth, v6);
  // IPv6 exclusions change nothing in the profile, as the last case of the table shows, so this
  // warning is the sign that they were dropped.
  EXPECT_TRUE(logs.has("warning VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)"));
}

TEST(OpenVpnPrepare, PrivateFolderFilesAndCommand) {
  PrivateTemp temp;
  velk_test::LogCapture logs({k_target});
  velk_lib::vpn::OpenVpnConfig config{"client\nauth-user-pass\n", "alice", "pa ss"};
  auto first = ovpn::prepare(config, full_tunnel());
  ASSERT_TRUE(first) << first.error();
  // A second preparation while the first still stands must get a folder of its own. The names
  // differ in the running number, 0 and then 1.
  auto second = ovpn::prepare(config, full_tunnel());
  ASSERT_TRUE(second) << second.error();

  const auto folder = first->command.cwd;
  EXPECT_EQ(folder, temp.dir.path() / ("velkvpn-ovpn-" + std::to_string(::getpid()) + "-0"));
  EXPECT_EQ(second->command.cwd, temp.dir.path() / ("velkvpn-ovpn-" + std::to_string(::getpid()) + "-1"));
  // The folder holds the password in plain text, so neither it nor auth.txt may be open to other
  // users.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "auth.txt"), 0600u);
  // User name and password stand on a line each, as openvpn reads them. The space in the password
  // must survive unquoted.
  EXPECT_EQ(read_file(folder / "auth.txt"), "alice\npa ss\n");
  EXPECT_EQ(read_file(folder / "client.ovpn"),
            "client\nauth-user-pass " + (folder / "auth.txt").string() + "\n");
  EXPECT_EQ(first->command.args, (std::vector<std::string>{"--config", (folder / "client.ovpn").string(),
                                                           "--auth-nocache", "--verb", "3"}));
  // One undo step covers the folder with both files in it.
  EXPECT_EQ(first->undo.size(), 1u);
  EXPECT_TRUE(logs.has("info VPN(ovpn): using binary \"/usr/sbin/openvpn\""));

  first->undo.run_all();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Undoing one preparation must leave the other's folder alone, since its program could still be
  // running from it.
  EXPECT_TRUE(std::filesystem::exists(second->command.cwd));
  second->undo.run_all();
}

TEST(OpenVpnPrepare, FailuresAndRefusals) {
  PrivateTemp temp;
  // A refused profile makes nothing at all.
  velk_lib::vpn::OpenVpnConfig evil{"client\nup /bin/sh\n", "u", "p"};
  auto refused = ovpn::prepare(evil, full_tunnel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ::refused("up"));
  EXPECT_TRUE(std::filesystem::is_empty(temp.dir.path()));
  // An entry of the folder's name already there.
  velk_lib::vpn::OpenVpnConfig config{"client\n", "u", "p"};
  std::filesystem::create_directory(temp.dir.path() / ("velkvpn-ovpn-" + std::to_string(::getpid()) + "-0"));
  auto taken = ovpn::prepare(config, full_tunnel());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "create temp dir: File exists");
  ::setenv("TMPDIR", "/nonexistent/velk", 1);
  auto missing = ovpn::prepare(config, full_tunnel());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "create temp dir: No such file or directory");
  // The profile as written passes the check too: in a temporary folder
  // whose name has a blank, openvpn would split our credentials line.
  const auto spaced = temp.dir / "a b";
  std::filesystem::create_directory(spaced);
  ::setenv("TMPDIR", spaced.c_str(), 1);
  auto split = ovpn::prepare(config, full_tunnel());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), k_credentials_refused);
  EXPECT_TRUE(std::filesystem::is_empty(spaced));
}

TEST(OpenVpnBinary, LookupOrder) {
  velk_test::TempDir dir;
  velk_test::LogCapture logs({k_target});
  const auto fake = dir / "openvpn-fake";
  // The file gets no execute permission and is still chosen: the look-up asks for a regular file,
  // not for one that can run.
  std::ofstream(fake) << "#!/bin/sh\n";
  ::setenv("VELKVPN_OPENVPN_BIN", fake.c_str(), 1);
  EXPECT_EQ(ovpn::resolve_binary(), fake.string());
  ::setenv("VELKVPN_OPENVPN_BIN", (dir / "missing").c_str(), 1);
  EXPECT_EQ(ovpn::resolve_binary(), "/usr/sbin/openvpn");
  EXPECT_TRUE(logs.has("warning VPN(ovpn): VELKVPN_OPENVPN_BIN=\"" + (dir / "missing").string() +
                       "\" does not exist; falling back"));
  ::setenv("VELKVPN_OPENVPN_BIN", dir.path().c_str(), 1); // a folder is not a file
  EXPECT_EQ(ovpn::resolve_binary(), "/usr/sbin/openvpn");
  ::unsetenv("VELKVPN_OPENVPN_BIN");
}

TEST(OpenVpnJudge, Classification) {
  struct Case {
    std::vector<std::string> lines;
    bool ready;
    std::string exit_text;
  };
  const std::vector<Case> cases = {
      {{"x TLS Error: handshake failed", "AUTH_FAILED received"},
       false,
       "authentication failed (check credentials)"},
      {{"TLS Error: one", "Exiting due to fatal error"}, false, "TLS Error: one"},
      {{"AUTH_FAILED", "TLS Error: later"}, false, "authentication failed (check credentials)"},
      {{"RESOLVE: Cannot resolve host address: nowhere"},
       false,
       "RESOLVE: Cannot resolve host address: nowhere"},
      {{"TLS Error: x", "Initialization Sequence Completed"}, true, "TLS Error: x"},
      {{}, false, "openvpn exited before the tunnel came up (exit status: 1)"},
      {{"only line"},
       false,
       "openvpn exited before the tunnel came up (exit status: 1); last output:\n  only line"},
  };
  for (const auto& c : cases) {
    ovpn::Judge judge;
    bool ready = false;
    for (const auto& line : c.lines) ready = judge.on_line(line) || ready;
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(judge.exit_text("exit status: 1"), c.exit_text);
  }
  // Twenty lines: the last fifteen, oldest first.
  ovpn::Judge judge;
  std::string expected = "openvpn exited before the tunnel came up (signal: 9 (SIGKILL)); last output:";
  for (int i = 1; i <= 20; ++i) {
    judge.on_line("line " + std::to_string(i));
    if (i > 5) expected += "\n  line " + std::to_string(i);
  }
  EXPECT_EQ(judge.exit_text("signal: 9 (SIGKILL)"), expected);
  // The device openvpn opened.
  ovpn::Judge device;
  device.on_line("2027-01-04 03:00:00 TUN/TAP device tun3 opened");
  EXPECT_EQ(device.device(), "tun3");
}

// Readiness, the device and the route to the server come only from
// openvpn's own messages, whole, after its time stamp. What a server pushes
// is logged inside lines of openvpn's ("ECHO-PULL:msg ...", "PUSH: Received
// control message: '...'") and never counts.
TEST(OpenVpnJudge, OnlyItsOwnMessagesCount) {
  struct Case {
    std::string line;
    bool ready;
    std::string device;
  };
  const std::vector<Case> cases = {
      {"2027-01-04 03:00:00 Initialization Sequence Completed", true, ""},
      {"Initialization Sequence Completed", true, ""}, // suppress-timestamps
      {"2027-01-04 03:00:00 Initialization Sequence Completed With Errors ( see http://x )", true, ""},
      {"2027-01-04 03:00:00 TUN/TAP device tun0 opened", false, "tun0"},
      {"TUN/TAP device tun1 opened", false, "tun1"},
      // Pushed by the server.
      {"2027-01-04 03:00:00 ECHO-PULL:msg Initialization Sequence Completed", false, ""},
      {"2027-01-04 03:00:00 ECHO-PULL:msg TUN/TAP device eth0 opened", false, ""},
      {"2027-01-04 03:00:00 echo:msg TUN/TAP device eth0 opened", false, ""},
      {"2027-01-04 03:00:00 PUSH: Received control message: 'PUSH_REPLY,echo msg TUN/TAP device eth0 "
       "opened,echo msg Initialization Sequence Completed'",
       false, ""},
      // The text elsewhere in a line, or not the whole message.
      {"2027-01-04 03:00:00 x Initialization Sequence Completed", false, ""},
      {"2027-01-04 03:00:00 Initialization Sequence Completed!", false, ""},
      {"2027-01-04 03:00:00  TUN/TAP device eth0 opened", false, ""},
      {"2027-01-04 03:00:00 TUN/TAP device eth0 opened now", false, ""},
      {"2027-01-04 03:00:00 TUN/TAP device eth0 x opened", false, ""},
      {"2027-01-04 TUN/TAP device eth0 opened", false, ""},
      {"2027-01-04 03:00:0x Initialization Sequence Completed", false, ""},
  };
  for (const auto& c : cases) {
    ovpn::Judge judge;
    EXPECT_EQ(judge.on_line(c.line), c.ready) << c.line;
    EXPECT_EQ(judge.device(), c.device) << c.line;
  }

  // The host route to the server through the physical gateway, for the
  // remote openvpn talks to; the tunnel's own routes and pushed text are not.
  ovpn::Judge judge;
  for (const char* line : {
           "2027-01-04 03:00:00 net_route_v4_add: 10.77.2.2/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 UDPv4 link remote: [AF_INET]10.77.2.2:1194",
           "2027-01-04 03:00:00 ECHO-PULL:msg x link remote: [AF_INET]10.77.9.9:1194",
           "2027-01-04 03:00:00 ECHO-PULL:msg net_route_v4_add: 10.77.9.9/32 via 10.77.1.1 dev [NULL]",
           "2027-01-04 03:00:00 net_route_v4_add: 10.77.2.2/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 net_route_v4_add: 10.77.2.2/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 TCPv4_CLIENT link remote: [AF_INET]192.0.2.9:443",
           "2027-01-04 03:00:00 net_route_v4_add: 192.0.2.9/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 net_route_v4_add: 192.0.2.9/24 via 10.77.1.1 dev [NULL] table 0 metric -1",
           // One that was there before: its add fails, and it is not openvpn's.
           "2027-01-04 03:00:00 UDPv4 link remote: [AF_INET]198.51.100.7:1194",
           "2027-01-04 03:00:00 net_route_v4_add: 198.51.100.7/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 sitnl_send: rtnl: generic error (-17): File exists",
           "2027-01-04 03:00:00 NOTE: Linux route add command failed because route exists",
           "2027-01-04 03:00:00 UDPv4 link remote: [AF_INET]198.51.100.8:1194",
           "2027-01-04 03:00:00 net_route_v4_add: 198.51.100.8/32 via 10.77.1.1 dev [NULL] table 0 metric -1",
           "2027-01-04 03:00:00 ERROR: Linux route add command failed",
       })
    judge.on_line(line);
  const std::vector<velk_lib::vpn::in_process::supervisor::ServerRoute> routes = {
      {"10.77.2.2/32", "10.77.1.1"}, {"192.0.2.9/32", "10.77.1.1"}};
  EXPECT_EQ(judge.server_routes(), routes);
}

// The bring-up against a stand-in openvpn: the four outcomes.
TEST(OpenVpnBringUp, OutcomesAgainstAStandInProgram) {
  PrivateTemp temp;
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target, "velk_lib::vpn::in_process::backend"});
  const auto program = temp.dir / "openvpn-standin";
  struct Case {
    std::string script; // what the stand-in does
    std::chrono::milliseconds timeout;
    std::string error; // empty: comes up
    std::string log;
  };
  const std::vector<Case> cases = {
      {"echo $$ > \"$0.pid\"; echo 'Initialization Sequence Completed'; exec sleep 30", 10s, "",
       "info VPN(ovpn): [3/3] tunnel up — connected"},
      {"echo 'AUTH: Received control message: AUTH_FAILED'; exit 1", 10s,
       "authentication failed (check credentials)",
       "error VPN(ovpn): bring-up failed — authentication failed (check credentials)"},
      {"exec sleep 30", 1s, "connection timed out", "error VPN(ovpn): timed out waiting for tunnel"},
  };
  for (const auto& c : cases) {
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("VELKVPN_OPENVPN_BIN", program.c_str(), 1);
    ::setenv("VELKVPN_OPENVPN_PIDFILE", (temp.dir / "ovpn.pid").c_str(), 1);
    velk_lib::vpn::OpenVpnConfig config{"client\n", "u", "p"};
    const auto before = std::chrono::steady_clock::now();
    velk_lib::vpn::in_process::ProgramContext context{rt.executor(), before + c.timeout};
    auto result = rt.run(velk_lib::vpn::in_process::start_openvpn(config, full_tunnel(), context));
    EXPECT_TRUE(logs.has("info VPN(ovpn): [1/3] preparing profile"));
    EXPECT_TRUE(logs.has("info VPN(ovpn): [2/3] launching openvpn, awaiting tunnel"));
    EXPECT_TRUE(logs.has(c.log)) << logs.text();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->device, ""); // the stand-in holds no TUN device
      // The pidfile holds the program's id while it runs, and goes with it.
      std::string own_pid;
      std::ifstream(program.string() + ".pid") >> own_pid;
      EXPECT_EQ(read_file(temp.dir / "ovpn.pid"), own_pid);
      EXPECT_FALSE(std::filesystem::is_empty(temp.dir.path()));
      ASSERT_TRUE(result->stop); // a program tunnel always has its stop signal
      result->stop->send();
      EXPECT_TRUE(rt.run(result->task.wait_for(10s)));
      result->undo.run_all();
      EXPECT_FALSE(std::filesystem::exists(temp.dir / "ovpn.pid"));
      std::filesystem::remove(program.string() + ".pid");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // A timed-out program stops at SIGTERM at once here: well within the 8 s.
      EXPECT_LT(std::chrono::steady_clock::now() - before, c.timeout + 8s);
    }
    // Nothing is left but the stand-in itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.dir.path()), {}), 1);
    ::unsetenv("VELKVPN_OPENVPN_PIDFILE");
  }
  ::unsetenv("VELKVPN_OPENVPN_BIN");
}

// The engine's table holds the OpenVPN bring-up: a connect through
// InProcessBackend runs it, a disconnect stops the program and removes the
// folder.
TEST(OpenVpnEngine, ConnectsThroughTheBringUpTable) {
  PrivateTemp temp;
  velk_test::Runtime rt;
  const auto program = temp.dir / "openvpn-standin";
  std::ofstream(program) << "#!/bin/sh\necho 'Initialization Sequence Completed'\nexec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("VELKVPN_OPENVPN_BIN", program.c_str(), 1);
  ::setenv("VELKVPN_OPENVPN_PIDFILE", (temp.dir / "ovpn.pid").c_str(), 1);
  velk_lib::vpn::in_process::InProcessBackend engine;
  velk_lib::vpn::VpnConfig config = velk_lib::vpn::OpenVpnConfig{"client\n", "u", "p"};
  auto connected = rt.run(engine.connect(config));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(rt.run(engine.status()).state, velk_lib::vpn::VpnState::Connected);
  EXPECT_TRUE(std::filesystem::exists(temp.dir / "ovpn.pid"));
  EXPECT_TRUE(rt.run(engine.disconnect()));
  EXPECT_EQ(rt.run(engine.status()).state, velk_lib::vpn::VpnState::Disconnected);
  EXPECT_FALSE(std::filesystem::exists(temp.dir / "ovpn.pid"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.dir.path()), {}), 1);
  // A refused profile fails the connect with its text.
  velk_lib::vpn::VpnConfig evil = velk_lib::vpn::OpenVpnConfig{"plugin /lib/x.so\n", "u", "p"};
  auto refused = rt.run(engine.connect(evil));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ::refused("plugin"));
  EXPECT_EQ(rt.run(engine.status()).error, refused.error());
  ::unsetenv("VELKVPN_OPENVPN_BIN");
  ::unsetenv("VELKVPN_OPENVPN_PIDFILE");
}
