// The OpenConnect tunnel without a gateway: the gateway check, the trusted
// pins file, the split environment, the output classification, the pin in a
// probe's output, and the probe, preparation and supervisor against stand-in
// programs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vpn/in_process/tunnels/openconnect/openconnect.hpp"
#include "vpn/in_process/tunnels/openconnect/openconnect_bring_up.hpp"

namespace occ = velk_lib::vpn::in_process::openconnect;
namespace sv = velk_lib::vpn::in_process::supervisor;
namespace asio = boost::asio;
using velk_lib::vpn::in_process::SplitRoutes;
using namespace std::chrono_literals;

namespace {

// The log target the captures here listen to. It must equal the tunnel's own target, or a check
// that nothing was logged would hold without proving anything.
constexpr const char* k_target = "velk_lib::vpn::in_process::openconnect";
const std::string k_pin = "pin-sha256:q83Xv1TXBhjuUzXEbdY2XjOlDW8g2rGcfe0Bz+4CjKo=";

// Turns the pairs into a map, so comparisons ignore their order. If a name occurs twice, the later
// value wins.
std::map<std::string, std::string> env_of(const sv::Command& command) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : command.env) env[k] = v;
  return env;
}

// Gives a test its own TMPDIR, so it can look for what prepare() leaves there. The destructor's
// body runs before dir is destroyed, so the variable never names a removed folder; it is unset,
// not restored.
struct PrivateTemp {
  velk_test::TempDir dir;
  PrivateTemp() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~PrivateTemp() { ::unsetenv("TMPDIR"); }
};

// A stand-in openconnect: an sh script at a path of its own.
std::filesystem::path stand_in(const velk_test::TempDir& dir, const std::string& script) {
  const auto path = dir / "openconnect-standin";
  // The unnamed stream closes at the end of this statement. A file still open for writing could
  // not be executed (ETXTBSY). The path is the same on each call, so a new script replaces the
  // last.
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

} // namespace

TEST(OpenConnectGateway, RefusesHostsAndPortsThatCouldBecomeOptions) {
  struct Case {
    std::string server, port, error;
  };
  const std::string ws = "OpenConnect gateway host must not contain white space or control characters";
  const std::string port = "OpenConnect gateway port must be a number from 1 to 65535";
  // Both edges of the port range are tried: 1 and 65535 pass, 0 and 65536 do not. "+443" shows
  // that a sign is refused even where the number would fit. An accepted gateway gives no value,
  // which value_or turns into the empty text.
  const std::vector<Case> cases = {
      {"vpn.example.com", "443", ""},
      {"10.77.2.2", "1", ""},
      {"10.77.2.2", "65535", ""},
      {"", "443", "OpenConnect gateway host is empty"},
      {"-x", "443", "OpenConnect gateway host must not start with \"-\""},
      {"--script=/tmp/evil", "443", "OpenConnect gateway host must not start with \"-\""},
      {"a b", "443", ws},
      {"a\tb", "443", ws},
      {"a\nb", "443", ws},
      {"a\x7f", "443", ws},
      {"a\xC2\x85", "443", ws}, // U+0085
      {"a\xC2\xA0", "443", ws}, // U+00A0
      {"a\xE2\x80\xA8", "443", ws},
      {"h", "0", port},
      {"h", "65536", port},
      {"h", "", port},
      {"h", "-1", port},
      {"h", "+443", port},
      {"h", "443 --script=x", port},
      {"h", "abc", port},
  };
  for (const auto& c : cases) {
    const auto refused = occ::refused_gateway(c.server, c.port);
    EXPECT_EQ(refused.value_or(""), c.error) << c.server << ":" << c.port;
  }
}

TEST(OpenConnectPins, ReadFromARootOwnedFileOnly) {
  velk_test::TempDir dir;
  velk_test::LogCapture logs({k_target});
  const auto conf = dir / "velkvpnd.conf";
  // Spaces around "=", a trailing comment and capitals in the host are accepted. Of the four pin
  // lines, two match vpn.example.com and come back in file order; the malformed one costs a
  // warning but does not void the others.
  std::ofstream(conf) << "# service settings\nallowed_group=velkvpn\n"
                      << "trusted_gateway_pin = VPN.example.com " << k_pin << "  # ours\n"
                      << "trusted_gateway_pin=vpn.example.com pin-sha256:second=\n"
                      << "trusted_gateway_pin=other.example.com pin-sha256:other=\n"
                      << "trusted_gateway_pin=vpn.example.com not-a-pin\n";
  ::chmod(conf.c_str(), 0644);
  EXPECT_EQ(occ::trusted_gateway_pins(conf, "vpn.example.com"),
            (std::vector<std::string>{k_pin, "pin-sha256:second="}));
  EXPECT_TRUE(logs.has("warning VPN(occ): ignoring malformed trusted_gateway_pin line"));
  EXPECT_TRUE(occ::trusted_gateway_pins(conf, "nowhere.example.com").empty());
  EXPECT_TRUE(occ::trusted_gateway_pins(dir / "missing.conf", "vpn.example.com").empty());

  // Writable by others, or owned by someone else: ignored, with a warning.
  ::chmod(conf.c_str(), 0666);
  EXPECT_TRUE(occ::trusted_gateway_pins(conf, "vpn.example.com").empty());
  EXPECT_TRUE(logs.has("warning VPN(occ): ignoring trusted gateway pins in " + conf.string()));
  ::chmod(conf.c_str(), 0644);
  if (::geteuid() == 0) {
    // Giving a file away takes root, hence the condition. The mode is 0644 again by now, so the
    // foreign owner alone must empty the result.
    ASSERT_EQ(::chown(conf.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(occ::trusted_gateway_pins(conf, "vpn.example.com").empty());
  }

  ::setenv("VELKVPND_CONFIG", conf.c_str(), 1);
  EXPECT_EQ(occ::config_path(), conf);
  ::setenv("VELKVPND_CONFIG", "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(occ::config_path(), "/etc/velkvpnd.conf");
  ::unsetenv("VELKVPND_CONFIG");
  EXPECT_EQ(occ::config_path(), "/etc/velkvpnd.conf");
}

TEST(OpenConnectSplit, EnvironmentForTheVpncScript) {
  using Env = std::map<std::string, std::string>;
  SplitRoutes include;
  include.include_v4 = {"10.1.2.3/8", "192.168.1.0/24"};
  SplitRoutes include_v6;
  include_v6.include_v6 = {"2001:db8::1/32"};
  SplitRoutes skip = include;
  skip.include_v4 = {"10.0.0.1/40", "172.16.5.4/12"};
  SplitRoutes exclude;
  exclude.full_tunnel = true;
  exclude.exclude_v4 = {"192.0.2.0/24", "nonsense"};
  // An IPv4 net in the IPv6 list is dropped like a malformed one, leaving a count of 1.
  exclude.exclude_v6 = {"2001:db8:1::/48", "10.0.0.0/8"};
  SplitRoutes full;
  full.full_tunnel = true;
  struct Case {
    SplitRoutes routes;
    Env env;
  };
  // Include mode writes CISCO_SPLIT_INC even when it is 0, while the IPv6 count appears only with
  // an IPv6 net. A full tunnel without exclusions writes no variable.
  const std::vector<Case> cases = {
      {include,
       {{"CISCO_SPLIT_INC", "2"},
        {"CISCO_SPLIT_INC_0_ADDR", "10.0.0.0"},
        {"CISCO_SPLIT_INC_0_MASKLEN", "8"},
        {"CISCO_SPLIT_INC_0_MASK", "255.0.0.0"},
        {"CISCO_SPLIT_INC_1_ADDR", "192.168.1.0"},
        {"CISCO_SPLIT_INC_1_MASKLEN", "24"},
        {"CISCO_SPLIT_INC_1_MASK", "255.255.255.0"}}},
      {SplitRoutes{}, {{"CISCO_SPLIT_INC", "0"}}},
      {include_v6,
       {{"CISCO_SPLIT_INC", "0"},
        {"CISCO_IPV6_SPLIT_INC", "1"},
        {"CISCO_IPV6_SPLIT_INC_0_ADDR", "2001:db8::"},
        {"CISCO_IPV6_SPLIT_INC_0_MASKLEN", "32"}}},
      {skip,
       {{"CISCO_SPLIT_INC", "1"},
        {"CISCO_SPLIT_INC_0_ADDR", "172.16.0.0"},
        {"CISCO_SPLIT_INC_0_MASKLEN", "12"},
        {"CISCO_SPLIT_INC_0_MASK", "255.240.0.0"}}},
      {exclude,
       {{"CISCO_SPLIT_EXC", "1"},
        {"CISCO_SPLIT_EXC_0_ADDR", "192.0.2.0"},
        {"CISCO_SPLIT_EXC_0_MASKLEN", "24"},
        {"CISCO_SPLIT_EXC_0_MASK", "255.255.255.0"},
        {"CISCO_IPV6_SPLIT_EXC", "1"},
        {"CISCO_IPV6_SPLIT_EXC_0_ADDR", "2001:db8:1::"},
        {"CISCO_IPV6_SPLIT_EXC_0_MASKLEN", "48"}}},
      {full, {}},
  };
  for (const auto& c : cases) {
    sv::Command command;
    occ::apply_split_env(command, c.routes);
    EXPECT_EQ(env_of(command), c.env);
  }
  velk_test::LogCapture logs({k_target});
  sv::Command command;
  // This has to come first: the capture keeps what it has seen, and the later calls do log.
  occ::apply_split_env(command, full);
  EXPECT_TRUE(logs.lines().empty());
  occ::apply_split_env(command, exclude);
  // The logged counts are those of the configured lists, taken before bad entries are dropped: 2
  // and 2 here, although the environment gets 1 and 1.
  EXPECT_TRUE(logs.has("info VPN(occ): split exclude mode — 2 v4 / 2 v6 bypass net(s)"));
  EXPECT_TRUE(logs.has("warning VPN(occ): skipping malformed split CIDR 'nonsense'"));
  occ::apply_split_env(command, include);
  EXPECT_TRUE(logs.has("info VPN(occ): split include mode — 2 v4 / 0 v6 tunnel net(s)"));
}

TEST(OpenConnectSplit, TheScriptCommandRepeatsTheSplitVariables) {
  // The result is shell text: assignments in front of exec override whatever the script would
  // inherit. HOME is not a split variable and stays out. A single quote in the path closes the
  // quoting, adds an escaped quote and opens it again, giving '\''.
  sv::Command command;
  command.env = {{"HOME", "/root"},
                 {"CISCO_SPLIT_EXC", "1"},
                 {"CISCO_SPLIT_EXC_0_ADDR", "192.0.2.0"},
                 {"CISCO_IPV6_SPLIT_EXC", "0"}};
  EXPECT_EQ(occ::script_command(command, "/tmp/it's here/vpnc-script"),
            "CISCO_SPLIT_EXC='1' CISCO_SPLIT_EXC_0_ADDR='192.0.2.0' CISCO_IPV6_SPLIT_EXC='0' exec "
            "'/tmp/it'\\''s here/vpnc-script'");
  EXPECT_EQ(occ::script_command(sv::Command{}, "/s"), "exec '/s'");
}

TEST(OpenConnectJudge, Classification) {
  struct Case {
    std::vector<std::string> lines;
    bool ready;
    std::string exit_text;
  };
  const std::string auth = "authentication failed (check credentials)";
  const std::vector<Case> cases = {
      {{"Login failed.", "Failed to connect to host"}, false, auth},
      {{"Failed to connect to host x", "Login failed."}, false, "Failed to connect to host x"},
      {{"Authentication failed"}, false, auth},
      {{"Cookie was rejected by server"}, false, auth},
      {{"Failed to open HTTPS connection to h"}, false, "Failed to open HTTPS connection to h"},
      {{"Error establishing the connection"}, false, "Error establishing the connection"},
      {{"Failed to connect", "ESP session established with server"}, true, "Failed to connect"},
      {{"Connected as 192.0.2.7, using SSL"},
       true,
       "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"Configured as 10.0.0.2"}, true, "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"Established DTLS connection"},
       true,
       "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"Connected tun0 as 10.0.0.2"}, true, "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"POST https://h/"}, false, "openconnect exited before the tunnel came up (exit status: 2)"},
      // The tunnel-up messages count only where openconnect's own lines
      // begin: a gateway's banner or form message may carry the same words.
      {{"Configured as 10.9.0.106, with SSL connected and DTLS disabled"},
       true,
       "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"Banner: Configured as 10.0.0.2"},
       false,
       "openconnect exited before the tunnel came up (exit status: 2)"},
      {{" Connected as 192.0.2.7"}, false, "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"Please enter your username. ESP session established"},
       false,
       "openconnect exited before the tunnel came up (exit status: 2)"},
      {{"x Established DTLS connection"},
       false,
       "openconnect exited before the tunnel came up (exit status: 2)"},
  };
  for (const auto& c : cases) {
    occ::Judge judge;
    bool ready = false;
    for (const auto& line : c.lines) ready = judge.on_line(line) || ready;
    EXPECT_EQ(ready, c.ready) << c.lines.front();
    EXPECT_EQ(judge.exit_text("exit status: 2"), c.exit_text);
  }
  occ::Judge judge;
  judge.on_line("Connected vpn0 as 192.0.2.7, using SSL");
  EXPECT_EQ(judge.device(), "vpn0");
  // A device named inside someone else's text is not taken.
  occ::Judge banner;
  banner.on_line("Welcome! Connected eth0 as 192.0.2.7");
  EXPECT_EQ(banner.device(), "");
}

TEST(OpenConnectProbe, PinInTheOutput) {
  struct Case {
    std::string out, err;
    std::optional<std::string> pin;
  };
  // The pin ends before white space, quotes, commas and brackets, and a final full stop is cut off
  // too. A prefix with nothing after it is passed over: in the second case the search goes on from
  // "pin-sha256:)" to "pin-sha256:abc=".
  const std::vector<Case> cases = {
      {"", "Server certificate verify failed\n    --servercert " + k_pin + ".\n", k_pin},
      {"x pin-sha256:) ", "then pin-sha256:abc=\"),", "pin-sha256:abc="},
      {"pin-sha256:'", "", std::nullopt},
      {"no pin here", "", std::nullopt},
      {"pin-sha256:", "", std::nullopt},
      // The two outputs are joined directly.
      {"tail pin-sha256:", "ab=", "pin-sha256:ab="},
  };
  for (const auto& c : cases) EXPECT_EQ(occ::pin_from_probe_output(c.out, c.err), c.pin) << c.out << c.err;
}

TEST(OpenConnectProbe, AgainstStandInPrograms) {
  velk_test::TempDir dir;
  velk_test::Runtime rt;
  struct Case {
    std::string script;
    std::chrono::milliseconds deadline;
    std::string result; // a pin, or the error
  };
  // The first script saves its arguments beside itself and exits with 1, which must not matter
  // once a pin is printed. In the last, exec lets sleep take the shell's place, so stopping the
  // program leaves no child behind.
  const std::vector<Case> cases = {
      {"echo \"$@\" > \"$0.args\"; echo \"--servercert " + k_pin + "\" >&2; exit 1", 10s, k_pin},
      {"echo nothing; exit 1", 10s, "could not determine gateway certificate pin from probe output"},
      {"exec sleep 30", 1s, "cert-pin probe timed out (gateway unreachable?)"},
  };
  for (const auto& c : cases) {
    const auto program = stand_in(dir, c.script);
    const auto before = std::chrono::steady_clock::now();
    auto result = rt.run(occ::probe_servercert(program.string(), "h:443", before + c.deadline));
    EXPECT_EQ(result ? *result : result.error(), c.result);
    // Two seconds are allowed for stopping the program: the 1 s case must end within 3 s, far
    // below the 30 s of its sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.deadline + 2s);
  }
  // The probe's command line: a pin that no certificate has.
  std::ifstream args(dir / "openconnect-standin.args");
  std::string line;
  std::getline(args, line);
  // A SHA-256 digest has 32 bytes, or 44 characters in base64: the 43 letters and the closing "=".
  EXPECT_EQ(line, "--protocol=anyconnect h:443 --servercert pin-sha256:" + std::string(43, 'A') +
                      "= --allow-insecure-crypto --non-inter");
  auto missing = rt.run(
      occ::probe_servercert((dir / "missing").string(), "h:443", std::chrono::steady_clock::now() + 5s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cert-pin probe failed to launch: No such file or directory");
}

TEST(OpenConnectPrepare, CommandFolderScriptAndPins) {
  PrivateTemp temp;
  velk_test::TempDir bin;
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target});
  const auto program = stand_in(bin, "echo \"--servercert " + k_pin + "\"; exit 1");
  ::setenv("VELKVPN_OPENCONNECT_BIN", program.c_str(), 1);
  const auto script = bin / "my-vpnc-script";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::setenv("VELKVPN_VPNC_SCRIPT", script.c_str(), 1);
  velk_lib::vpn::OpenConnectConfig config{"gw.example.com", "8443", "bob", "pw"};
  const auto deadline = std::chrono::steady_clock::now() + 10s;

  // No trusted pin: no probe, no --servercert.
  auto plain = rt.run(occ::prepare(config, SplitRoutes{}, deadline, {}));
  ASSERT_TRUE(plain) << plain.error();
  const auto folder = plain->command.cwd;
  // The name ends in a running number, so this check needs the numbering to stand at 0 when the
  // prepare() above runs.
  EXPECT_EQ(folder.filename().string(), "velkvpn-occ-" + std::to_string(::getpid()) + "-0");
  // The password is not among the arguments, which other users could see in a process list. It is
  // returned apart, to be written to standard input.
  EXPECT_EQ(plain->command.args,
            (std::vector<std::string>{
                "--protocol=anyconnect", "gw.example.com:8443", "--user=bob", "--passwd-on-stdin",
                "--non-inter", "--allow-insecure-crypto", "--no-dtls", "--script",
                "CISCO_SPLIT_INC='0' exec '" + (folder / "vpnc-script").string() + "'"}));
  EXPECT_EQ(plain->password, "pw");
  EXPECT_EQ(env_of(plain->command).at("CISCO_SPLIT_INC"), "0");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "vpnc-script").c_str(), &st), 0);
  // The source script was written without execute permission, so this mode must come from
  // prepare().
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // This check must stay ahead of the pinned case, whose probe does log such a line.
  EXPECT_FALSE(logs.has("probing"));
  EXPECT_TRUE(logs.has("info VPN(occ): using binary \"" + program.string() + "\""));
  EXPECT_TRUE(logs.has("info VPN(occ): vpnc-script \"" + script.string() + "\" -> \"" +
                       (folder / "vpnc-script").string() + "\""));
  plain->undo.run_all();
  EXPECT_FALSE(std::filesystem::exists(folder));

  // A trusted pin that the gateway shows: passed on.
  std::vector<std::string> pins{"pin-sha256:other=", k_pin};
  auto pinned = rt.run(occ::prepare(config, SplitRoutes{}, deadline, pins));
  ASSERT_TRUE(pinned) << pinned.error();
  const auto& args = pinned->command.args;
  // Guards the two indexes below. Position 7 held "--script" in the plain command, so the pin goes
  // in before it.
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[7], "--servercert");
  EXPECT_EQ(args[8], k_pin);
  EXPECT_TRUE(logs.has("info VPN(occ): probing gw.example.com:8443 for self-signed cert pin"));
  EXPECT_TRUE(logs.has("info VPN(occ): trusting gateway cert " + k_pin));
  pinned->undo.run_all();

  // A gateway showing a pin nobody trusts: no connection.
  std::vector<std::string> other{"pin-sha256:other="};
  // The probe finds k_pin, which is not in the list. The error names the pin found, so that a user
  // can compare it.
  auto refused = rt.run(occ::prepare(config, SplitRoutes{}, deadline, other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "gateway certificate pin " + k_pin +
                                 " is not among the trusted pins for gw.example.com; not connecting");

  // A refused gateway makes nothing; a missing script is named.
  velk_lib::vpn::OpenConnectConfig evil{"-evil", "443", "bob", "pw"};
  auto bad = rt.run(occ::prepare(evil, SplitRoutes{}, deadline, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "OpenConnect gateway host must not start with \"-\"");
  ::setenv("VELKVPN_VPNC_SCRIPT", (bin / "missing").c_str(), 1);
  // This passes only where the system has a vpnc-script of its own.
  EXPECT_TRUE(occ::resolve_vpnc_script()); // falls back to the system's script
  EXPECT_TRUE(logs.has("warning VPN(occ): VELKVPN_VPNC_SCRIPT=\"" + (bin / "missing").string() +
                       "\" does not exist; falling back"));
  ::unsetenv("VELKVPN_VPNC_SCRIPT");
  ::unsetenv("VELKVPN_OPENCONNECT_BIN");
}

TEST(OpenConnectBringUp, PasswordOnStandardInputAndOutcomes) {
  PrivateTemp temp;
  velk_test::TempDir bin;
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target, "velk_lib::vpn::in_process::backend"});
  struct Case {
    std::string script;
    std::string error; // empty: comes up
  };
  const std::vector<Case> cases = {
      {"read p; [ \"$p\" = 's3cret' ] || exit 9; echo 'Configured as 10.0.0.2'; exec sleep 30", ""},
      // A device it does not hold open is never handed to the kill switch.
      {"read p; echo 'Connected tunvelk5 as 10.0.0.2'; exec sleep 30",
       "openconnect named \"tunvelk5\" as its tunnel device, but that is not a TUN device; not using it"},
      {"read p; echo 'Login failed.'; echo 'Failed to connect'; exit 1",
       "authentication failed (check credentials)"},
      {"read p; exit 2", "openconnect exited before the tunnel came up (exit status: 2)"},
  };
  for (const auto& c : cases) {
    ::setenv("VELKVPN_OPENCONNECT_BIN", stand_in(bin, c.script).c_str(), 1);
    velk_lib::vpn::OpenConnectConfig config{"10.77.2.2", "443", "bob", "s3cret"};
    velk_lib::vpn::in_process::ProgramContext context{rt.executor(), std::chrono::steady_clock::now() + 10s};
    auto result = rt.run(velk_lib::vpn::in_process::start_openconnect(config, SplitRoutes{}, context, {}));
    EXPECT_TRUE(logs.has("info VPN(occ): [1/3] preparing connection"));
    EXPECT_TRUE(logs.has("info VPN(occ): [2/3] launching openconnect, awaiting tunnel"));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->device, ""); // the stand-in holds no TUN device
      EXPECT_TRUE(logs.has("info VPN(occ): [3/3] tunnel up — connected"));
      ASSERT_TRUE(result->stop); // a program tunnel always has its stop signal
      result->stop->send();
      EXPECT_TRUE(rt.run(result->task.wait_for(10s)));
      EXPECT_TRUE(logs.has("info VPN(occ): exited cleanly after SIGTERM"));
      result->undo.run_all();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(logs.has("error VPN(occ): bring-up failed — " + c.error));
    }
    // The private folder is gone.
    for (const auto& entry : std::filesystem::directory_iterator(temp.dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("velkvpn-occ-")) << entry.path();
    }
  }
  ::unsetenv("VELKVPN_OPENCONNECT_BIN");
}
