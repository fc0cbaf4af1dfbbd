// vpn_connect against an https fake backend serving configurations that the
// openssl command line encrypted, with a recording engine front: the exact
// downloads, the exact configuration handed over, the pushes before it, what
// is stored after it, and every error text the page looks for.
#include <regex>

#include "support/log_capture.hpp"
#include "support.hpp"
#include "util/base64.hpp"
#include "vpn/desktop/commands.hpp"

namespace cmd = velk_lib::vpn::commands;
namespace vpn = velk_lib::vpn;
using nlohmann::json;
using velk_lib::Outcome;
using velk_test::Reply;
using velk_test::run;

namespace {

const std::string kUser = "ann@example.com";
// The quote inside makes JSON escaping visible: in request bodies and configurations the password
// must appear as pa\"ss.
const std::string kPassword = "pa\"ss";

const std::string kWireGuard =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 192.0.2.2:51820\n"
    "PersistentKeepalive = 25\n";
// Compared as text, so the order of members counts. The profile names no MTU and no preshared key,
// and both must appear as null rather than be left out.
const std::string kWireGuardJson =
    R"({"Wireguard":{"private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=","addresses":["10.8.0.2/32"],)"
    R"("dns":["10.8.0.1"],"mtu":null,"peer":{"public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",)"
    R"("preshared_key":null,"endpoint":"192.0.2.2:51820","allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25}}})";
// "aes-256-gcm:s3cret" in the link's user part.
const std::string kShadowsocks = "ss://YWVzLTI1Ni1nY206czNjcmV0@192.0.2.3:8388#velk";
// The user part splits at its colon into method and password. The tag after '#' does not appear in
// the configuration, and dns is an empty list.
const std::string kShadowsocksJson =
    R"({"Shadowsocks":{"server":"192.0.2.3","server_port":8388,"method":"aes-256-gcm","password":"s3cret","dns":[]}})";
// Holds remoteServerIP, remoteIP and remotePort, an indented remote line and CR LF line ends. The
// comment line shows that replacement is plain text replacement and works outside the remote line
// too.
const std::string kTemplate =
    "client\r\ndev tun\r\n  remote remoteServerIP remotePort udp\r\n"
    "# remoteIP again: remoteIP\r\n";

// `servers` is pasted in as it is, so it must be valid JSON. The result is stored as a string,
// JSON text inside the JSON store.
std::string account_data(const std::string& servers) {
  return R"({"user_info":{"user_name":"ann"},"servers":)" + servers + "}";
}
// The second entry has spaces around host and port, the third an IPv6 host in brackets. The
// OpenConnect rows expect the spaces gone and the brackets kept.
const std::string kServers = R"([{"vpn_server_id":12,"ip_id":34,"ip":"203.0.113.7:1194"},)"
                             R"({"vpn_server_id":7,"ip_id":1,"ip":" 198.51.100.4 : 443 "},)"
                             R"({"vpn_server_id":8,"ip_id":1,"ip":"[2001:db8::8]:443"}])";

// The payload is encrypted with the name and password that SetUp stores, so the command can
// decrypt it. A test of a wrong password has to build its own reply.
std::string reply_with(const std::string& plain) {
  return json{{"code", 200}, {"message", "ok"}, {"data", velk_test::encrypt(kUser, kPassword, plain)}}.dump();
}

// A signed-in user whose store points at the fake backend, plus a front that records what the
// command asks of the engine. Tests set the replies with serve, change stored members with put,
// call connect, and then look at three things: the requests the backend received, the calls the
// front recorded and the store.
class Connect : public velk_test::BackendSession {
protected:
  // The base class goes first, since this part reads the backend's address and writes to the
  // store.
  void SetUp() override {
    BackendSession::SetUp();
    put({{"logged_user_name", kUser},
         {"logged_user_password", kPassword},
         {"temp-base-url", backend->base()},
         {"login_response", account_data(kServers)}});
  }

  // Takes server, ip, type, while the tables below list the type first. A successful connect gives
  // Outcome(nullptr).
  Outcome connect(std::int64_t server, std::int64_t ip, std::int64_t type) {
    return run(cmd::vpn_connect(front, cmd::ConnectRequest{server, ip, type}));
  }
  std::string connected_json() const {
    auto connects = front->connects();
    return connects.empty() ? std::string("<none>") : vpn::to_json_text(connects.back());
  }
  void serve(const std::string& path, const std::string& body) { backend->server.on(path, Reply{200, body}); }

  std::shared_ptr<velk_test::RecordingFront> front = std::make_shared<velk_test::RecordingFront>();
};

const std::string kOpenVpnPath = "/v1/app/openvpn-user-con-download";
const std::string kWireGuardPath = "/v1/app/wireguard-user-con-download";
const std::string kShadowsocksPath = "/v1/app/shadowsocks-user-con-download";

// Types 1 and 6 download an OpenVPN profile, 2 builds an OpenConnect configuration from the
// account data, 4 downloads a Shadowsocks link, and 5, 99, -1 and 0 download WireGuard. The rows
// share one backend, front and store, so a row looks at the latest call and at the growth of the
// request count.
TEST_F(Connect, OneRowPerType) {
  const std::string filled =
      "client\r\ndev tun\r\n  remote 203.0.113.7 1194 udp\r\n# 203.0.113.7 again: 203.0.113.7\r\n";
  // ordered_json keeps the members as written here; plain json would sort password before username
  // and the text would differ.
  const std::string openvpn_json =
      nlohmann::ordered_json{{"OpenVpn", {{"config", filled}, {"username", kUser}, {"password", kPassword}}}}
          .dump();
  // Servers 3 and 5 are not in the account data, yet types 4 and 5 connect: only OpenVPN and
  // OpenConnect need the address from there. The row with ip 99 finds server 8 although its entry
  // has ip_id 1. The largest 64-bit value must reach request and store unchanged.
  const struct Row {
    std::int64_t type, server, ip;
    std::string path; // empty: nothing downloaded
    std::string expected_config;
  } rows[] = {
      {1, 12, 34, kOpenVpnPath, openvpn_json},
      {6, 12, 34, kOpenVpnPath, openvpn_json},
      {2, 7, 1, "",
       R"({"OpenConnect":{"server":"198.51.100.4","port":"443","username":"ann@example.com","password":"pa\"ss"}})"},
      {2, 8, 99, "",
       R"({"OpenConnect":{"server":"[2001:db8::8]","port":"443","username":"ann@example.com","password":"pa\"ss"}})"},
      {4, 3, -4, kShadowsocksPath, kShadowsocksJson},
      {5, 9223372036854775807, 0, kWireGuardPath, kWireGuardJson},
      {99, 5, 6, kWireGuardPath, kWireGuardJson},
      {-1, 5, 6, kWireGuardPath, kWireGuardJson},
      {0, 5, 6, kWireGuardPath, kWireGuardJson},
  };
  // An OpenVPN profile is Base64 text inside the encrypted payload, a second layer that the other
  // two kinds do not have.
  serve(kOpenVpnPath, reply_with(velk_lib::base64::encode(kTemplate)));
  serve(kShadowsocksPath, reply_with(kShadowsocks));
  serve(kWireGuardPath, reply_with(kWireGuard));

  for (const auto& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type));
    const std::size_t before = backend->server.requests().size();
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    ASSERT_EQ(connect(r.server, r.ip, r.type), Outcome(nullptr));
    EXPECT_EQ(connected_json(), r.expected_config);

    auto requests = backend->server.requests();
    if (r.path.empty()) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_TRUE(log.has("VPN(occ): no download \u2014 endpoint ")) << log.text();
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      const auto& sent = requests.back();
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.path, r.path);
      // `target` includes the query, `path` does not. The number changes between requests, so only
      // its form of 13 digits is checked.
      EXPECT_TRUE(std::regex_match(sent.target, std::regex(r.path + "\\?nocache=[0-9]{13}"))) << sent.target;
      // Compared as text, with the members in alphabetical order and the ids as plain numbers.
      // connection_type is 1 whatever VPN type was asked for.
      EXPECT_EQ(sent.body, R"({"connection_type":1,"ipId":)" + std::to_string(r.ip) +
                               R"(,"password":"pa\"ss","username":"ann@example.com","vpnServerId":)" +
                               std::to_string(r.server) + "}");
      EXPECT_TRUE(log.has("VPN: downloading config from " + backend->base())) << log.text();
      EXPECT_TRUE(log.has("VPN: config download response \u2014 code=Some(200) msg=Some(\"ok\") data_len="))
          << log.text();
      EXPECT_TRUE(log.has("VPN: decrypted config payload (")) << log.text();
    }
    EXPECT_TRUE(log.has("VPN: connect requested \u2014 type=" + std::to_string(r.type) +
                        " server=" + std::to_string(r.server) + " ip_id=" + std::to_string(r.ip)))
        << log.text();
    EXPECT_EQ(log.text().find(kPassword), std::string::npos) << "the password is never logged";

    // The store keeps the numbers as they were requested: type 99 connects as WireGuard but is
    // stored as 99.
    const json store = stored();
    EXPECT_EQ(store["last_connected_vpn_server_id"], r.server);
    EXPECT_EQ(store["last_connected_ip_id"], r.ip);
    EXPECT_EQ(store["last_connected_vpn_type"], r.type);
    EXPECT_EQ(store["logged_user_name"], kUser) << "other members are kept";
  }
}

// template_bytes is the size of the profile after its inner Base64 is decoded and before the
// placeholders are replaced.
TEST_F(Connect, OpenVpnProfileLogsItsRemoteLine) {
  serve(kOpenVpnPath, reply_with(velk_lib::base64::encode(kTemplate)));
  velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
  ASSERT_EQ(connect(12, 34, 1), Outcome(nullptr));
  EXPECT_TRUE(log.has(
      "VPN(ovpn): assembling profile \u2014 server=12 ip_id=34 endpoint=203.0.113.7:1194 template_bytes=" +
      std::to_string(kTemplate.size())))
      << log.text();
  // The indentation of the line is kept, but the newline follows udp directly: the CR of the
  // template must not reach the log.
  EXPECT_TRUE(log.has("VPN(ovpn): resolved remote line ->   remote 203.0.113.7 1194 udp\n")) << log.text();
}

TEST_F(Connect, PreferencesArePushedBeforeTheConnect) {
  serve(kWireGuardPath, reply_with(kWireGuard));
  const vpn::SplitPolicy policy{vpn::SplitAction::Bypass, {{"10.0.0.0/8", vpn::SplitAction::Tunnel}}, {}};
  put({{"kill_switch_enabled", true}, {"split_policy", vpn::to_json_value(policy)}});
  // Whole numbers from 0 up are held within 10 to 300: 5 becomes 10 and 1000 becomes 300. A
  // negative number, a fraction, a string or null gives 60 instead, so -5 does not become 10.
  const struct {
    json stored;
    std::string pushed;
  } rows[] = {{5, "10"},  {1000, "300"}, {10, "10"},   {300, "300"},
              {-5, "60"}, {12.5, "60"},  {"90", "60"}, {nullptr, "60"}};
  for (const auto& r : rows) {
    put({{"connect_timeout_secs", r.stored}});
    const std::size_t before = front->calls().size();
    ASSERT_EQ(connect(5, 6, 5), Outcome(nullptr));
    auto calls = front->calls();
    // The front goes on recording across rows, so the calls of earlier rows are cut off. What
    // remains must match exactly, in order, with the connect last.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, (std::vector<std::string>{"set_kill_switch true",
                                               "set_split_policy " + vpn::to_json_text(policy),
                                               "set_connect_timeout " + r.pushed, "connect Wireguard"}))
        << r.stored.dump();
  }
}

TEST_F(Connect, FailedPushesAreWarnedAndTheConnectGoesOn) {
  serve(kWireGuardPath, reply_with(kWireGuard));
  // All three pushes fail in one run, which shows that a failed one stops neither the next push
  // nor the connect. Each failure text must come back at the end of its own warning.
  front->fail_kill_switch = "kill switch: no known server endpoint \u2014 reconnect to enable";
  front->fail_split = "daemon rpc timeout";
  front->fail_timeout = "daemon: unexpected response Pong";
  velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
  EXPECT_EQ(connect(5, 6, 5), Outcome(nullptr));
  EXPECT_EQ(front->calls().back(), "connect Wireguard");
  for (const char* line : {"warning velk_lib::vpn::commands VPN: could not apply the stored kill switch "
                           "before connecting: kill switch: "
                           "no known server endpoint \u2014 reconnect to enable",
                           "warning velk_lib::vpn::commands VPN: could not apply the stored split policy "
                           "before connecting: daemon rpc "
                           "timeout",
                           "warning velk_lib::vpn::commands VPN: could not apply the stored connect timeout "
                           "before connecting: daemon: "
                           "unexpected response Pong"})
    EXPECT_TRUE(log.has(line)) << log.text();
}

// One failing connect. An empty `serve` sets up no reply, and `downloads` says whether exactly one
// request or none must reach the backend.
struct ErrorRow {
  const char* what;
  std::int64_t type, server, ip;
  std::function<void(velk_test::FakeBackend&)> serve;
  std::string expected; // whole text, or a prefix ending in "*"
  bool downloads;
};

// Each row must fail with its text before the front is called at all. The 426 rows carry the code
// once as a number and once as a string, and both give the UPGRADE_REQUIRED prefix. The refusal
// row has an empty message, which is passed on as an empty error rather than replaced by the
// general text.
TEST_F(Connect, ErrorTextsThePageLooksFor) {
  auto replying = [](const std::string& path, int status, std::string body) {
    // Captures by value, because the returned function runs after this call has ended and its
    // parameters are gone.
    return [=](velk_test::FakeBackend& b) { b.on(path, Reply{status, body}); };
  };
  // In "Y2xp\nZW50*Cg==" the '*' (42) stands at offset 9, but the error says 8: line breaks are
  // removed before decoding. "/w==" is the single byte FF, which is not UTF-8. An unknown server
  // is noticed only after the download for type 1, but without any request for type 2.
  const std::vector<ErrorRow> rows = {
      {"426 with message", 5, 5, 6,
       replying(kWireGuardPath, 200, R"({"code":426,"message":"Please update Velk"})"),
       "UPGRADE_REQUIRED:Please update Velk", true},
      {"426 without message", 4, 5, 6, replying(kShadowsocksPath, 426, R"({"code":"426"})"),
       "UPGRADE_REQUIRED:Config download failed", true},
      {"500 without message", 5, 5, 6, replying(kWireGuardPath, 500, R"({"code":500})"),
       "Config download failed", true},
      {"empty object", 5, 5, 6, replying(kWireGuardPath, 200, "{}"), "Config download failed", true},
      {"refusal", 1, 12, 34, replying(kOpenVpnPath, 200, R"({"code":403,"message":"","data":"x"})"), "",
       true},
      {"no data", 5, 5, 6, replying(kWireGuardPath, 200, R"({"code":200,"message":"fine"})"),
       "Empty config payload", true},
      {"not Base64", 5, 5, 6, replying(kWireGuardPath, 200, R"({"code":200,"data":"***"})"), "base64: *",
       true},
      {"other password", 5, 5, 6,
       replying(kWireGuardPath, 200,
                json{{"code", 200}, {"data", velk_test::encrypt(kUser, "wrong", kWireGuard)}}.dump()),
       "aes decrypt: UnpadError", true},
      {"not JSON", 5, 5, 6, replying(kWireGuardPath, 502, "<html>bad gateway</html>"),
       "Response parse error (*", true},
      {"type 2, unknown server", 2, 40, 1, nullptr, "Selected server not found in account data", false},
      {"type 2, address missing", 2, 41, 1, nullptr, "Selected server has no IP address", false},
      {"type 2, no port", 2, 42, 1, nullptr, "server address '192.0.2.10' is missing a port", false},
      {"type 1, unknown server", 1, 40, 1,
       replying(kOpenVpnPath, 200, reply_with(velk_lib::base64::encode(kTemplate))),
       "Selected server not found in account data", true},
      {"type 1, bad inner Base64", 1, 12, 34, replying(kOpenVpnPath, 200, reply_with("Y2xp\nZW50*Cg==")),
       "openvpn inner base64: Invalid symbol 42, offset 8.", true},
      {"type 1, inner not UTF-8", 1, 12, 34, replying(kOpenVpnPath, 200, reply_with("/w==")),
       "openvpn profile utf-8: invalid utf-8 sequence of 1 bytes from index 0", true},
      {"type 1, profile runs a program", 1, 12, 34,
       replying(kOpenVpnPath, 200,
                reply_with(velk_lib::base64::encode("client\nremote remoteIP remotePort\nup /bin/sh\n"))),
       "OpenVPN profile refused: directive \"up\"*", true},
  };
  // Drops the closing bracket of kServers to append two entries and close the list again: server
  // 41 has a blank address, server 42 has no port.
  put({{"login_response", account_data(kServers.substr(0, kServers.size() - 1) +
                                       R"(,{"vpn_server_id":41,"ip_id":1,"ip":"  "},)"
                                       R"({"vpn_server_id":42,"ip_id":1,"ip":"192.0.2.10"}])")}});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new backend for each row forgets earlier replies and starts its request count at zero. Its
    // address has to be stored again, or the command would still call the previous one.
    backend = std::make_unique<velk_test::HttpsBackend>(*authority);
    put({{"temp-base-url", backend->base()}});
    // Calling an empty std::function throws, hence the check for the rows without a reply.
    if (r.serve) r.serve(backend->server);
    Outcome out = connect(r.server, r.ip, r.type);
    ASSERT_FALSE(out);
    if (r.expected.ends_with('*')) {
      // The '*' is cut off and only the start compared, for texts whose end is not fixed by the
      // table.
      EXPECT_TRUE(out.error().starts_with(r.expected.substr(0, r.expected.size() - 1))) << out.error();
    } else {
      EXPECT_EQ(out.error(), r.expected);
    }
    EXPECT_EQ(backend->server.requests().size(), r.downloads ? 1u : 0u);
    // The front is shared by all rows, so this also holds for the rows before.
    EXPECT_TRUE(front->calls().empty()) << "nothing pushed, nothing connected";
    EXPECT_FALSE(stored().contains("last_connected_vpn_type"));
  }
}

TEST_F(Connect, WithoutCredentialsNothingHappens) {
  for (const char* missing : {"logged_user_name", "logged_user_password"}) {
    put({{missing, 17}}); // another JSON type counts as absent
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    EXPECT_EQ(connect(12, 34, 1), Outcome(std::unexpected(std::string("Not logged in"))));
    // The refusal comes before the first log line, so not even "connect requested" is written.
    EXPECT_EQ(log.text(), "");
    // Puts both members back, so the next round lacks only the one it names.
    put({{"logged_user_name", kUser}, {"logged_user_password", kPassword}});
  }
  // For OpenConnect the account data is the other half of "signed in".
  ASSERT_TRUE(velk_lib::secure_store::update_store([](json& s) { s.erase("login_response"); }));
  // Type 2 is used because it reads the account data. Absent data counts as not signed in, while
  // data that cannot be parsed has an error of its own.
  EXPECT_EQ(connect(7, 1, 2), Outcome(std::unexpected(std::string("Not logged in"))));
  put({{"login_response", "not json"}});
  auto out = connect(7, 1, 2);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("parse account data: ")) << out.error();
  EXPECT_TRUE(backend->server.requests().empty());
  EXPECT_TRUE(front->calls().empty());
}

TEST_F(Connect, UnreachableBackendGivesTheTransportText) {
  put({{"temp-base-url", "https://localhost:" + velk_test::dead_base().substr(17)}});
  auto out = connect(5, 6, 5);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
  EXPECT_TRUE(front->calls().empty());
}

TEST_F(Connect, EngineRefusalIsTheErrorAndStoresNothing) {
  serve(kWireGuardPath, reply_with(kWireGuard));
  // Values from an earlier connect that differ from the 5, 6, 5 asked for next, so that any write
  // after the refusal would show.
  put({{"last_connected_vpn_server_id", 1}, {"last_connected_ip_id", 2}, {"last_connected_vpn_type", 4}});
  front->fail_connect = "Already connected";
  EXPECT_EQ(connect(5, 6, 5), Outcome(std::unexpected(std::string("Already connected"))));
  const json store = stored();
  EXPECT_EQ(store["last_connected_vpn_server_id"], 1);
  EXPECT_EQ(store["last_connected_ip_id"], 2);
  EXPECT_EQ(store["last_connected_vpn_type"], 4);
}

TEST_F(Connect, StoreWriteFailureAfterTheConnectIsTheError) {
  serve(kWireGuardPath, reply_with(kWireGuard));
  // Runs during the connect, when the credentials have already been read from the store. Clearing
  // the key earlier would make the command fail before it reached the engine; here only the final
  // write of the last connection fails.
  front->on_connect = [] { velk_lib::secure_store::clear_master_key(); };
  EXPECT_EQ(connect(5, 6, 5), Outcome(std::unexpected(std::string("secure store not initialized"))));
  EXPECT_EQ(front->calls().back(), "connect Wireguard") << "the tunnel is up all the same";
}

// Addresses from the account data that must not reach a profile or a
// command line: the connect fails before anything is pushed or started.
TEST_F(Connect, UnsafeHostOrPortRunsNothing) {
  // A leading '-' could be read as an option on a command line, and a newline would add a line to
  // a profile. The others break the host or port form: IPv6 without brackets or with non-hex
  // digits, an underscore in a name, a second colon, and ports that are empty, signed, not numeric
  // or outside 1 to 65535.
  const char* addresses[] = {"-oProxyCommand=x:443",  "evil host:443",         "a\nb:443",
                             "2001:db8::1:443",       "[2001:db8::zz]:443",    "vpn.example.com:0",
                             "vpn.example.com:65536", "vpn.example.com:tcp",   "vpn.example.com:",
                             "vpn.example.com:+443",  "host_name.example:443", "x:8443:tcp"};
  serve(kOpenVpnPath, reply_with(velk_lib::base64::encode(kTemplate)));
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    // Built with json rather than pasted text, so that the newline in "a\nb:443" is escaped and
    // the account data stays valid JSON.
    put({{"login_response",
          account_data(json::array({{{"vpn_server_id", 1}, {"ip_id", 1}, {"ip", address}}}).dump())}});
    // Both types that take the address from the account data must refuse it. Type 1 still needs
    // the template served above, because it downloads before it looks the server up.
    for (std::int64_t type : {2, 1}) {
      auto out = connect(1, 1, type);
      ASSERT_FALSE(out);
      // Only the common start is compared, since the rows differ in whether the host or the port
      // is at fault.
      EXPECT_TRUE(out.error().starts_with("The selected server's ")) << out.error();
    }
    EXPECT_TRUE(front->calls().empty());
  }
}

} // namespace
