// The server endpoint from the account data, the check it must pass, and
// the OpenVPN profile filled from its template: pure functions, tables.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "util/base64.hpp"
#include "vpn/desktop/endpoint.hpp"
#include "vpn/desktop/openvpn_profile.hpp"

namespace cmd = velk_lib::vpn::commands;
using cmd::Endpoint;

namespace {

// The argument is pasted in as it stands, so it must already be valid JSON text; values that need
// escaping have to go through dump() first.
std::string account(const std::string& servers) { return R"({"servers":)" + servers + "}"; }

// The last colon parts host from port, and white space around both is trimmed, the no-break space
// included. So "vpn.example.com:8443:tcp" gives host "vpn.example.com:8443" and port "tcp".
// Splitting does not judge the parts: an empty or non-numeric port comes through here and is left
// for check_endpoint to refuse.
TEST(ServerEndpoint, SplitsTheChosenEntry) {
  const struct {
    const char* ip;
    std::expected<Endpoint, std::string> expected;
  } rows[] = {
      {"192.0.2.10:443", Endpoint{"192.0.2.10", "443"}},
      {" \t192.0.2.10 : 443\u00a0", Endpoint{"192.0.2.10", "443"}},
      {"[2001:db8::1]:443", Endpoint{"[2001:db8::1]", "443"}},
      {"vpn.example.com:8443:tcp", Endpoint{"vpn.example.com:8443", "tcp"}},
      {"192.0.2.10:", Endpoint{"192.0.2.10", ""}},
      {"192.0.2.10", std::unexpected(std::string("server address '192.0.2.10' is missing a port"))},
      {"   ", std::unexpected(std::string("Selected server has no IP address"))},
  };
  for (const auto& r : rows) {
    // dump() escapes the tab in the second row; a raw tab inside a JSON string would fail to parse
    // before the trimming was reached.
    const std::string data =
        account(nlohmann::json::array({{{"vpn_server_id", 1}, {"ip_id", 2}, {"ip", r.ip}}}).dump());
    EXPECT_EQ(cmd::find_server_endpoint(data, 1, 2), r.expected) << r.ip;
  }
}

// An entry matching both ids wins; failing that, the server id alone decides. The list therefore
// holds a server with two addresses, one without an ip_id and one without an ip.
TEST(ServerEndpoint, ChoosesTheEntry) {
  const std::string data = account(R"([{"vpn_server_id":7,"ip_id":1,"ip":"192.0.2.1:1"},)"
                                   R"({"vpn_server_id":7,"ip_id":2,"ip":"192.0.2.2:2"},)"
                                   R"({"vpn_server_id":8,"ip":"192.0.2.8:8"},)"
                                   R"({"vpn_server_id":9,"ip_id":1}])");
  EXPECT_EQ(cmd::find_server_endpoint(data, 7, 2), (Endpoint{"192.0.2.2", "2"}));
  // Server 7 has no ip_id 9, so its first listed entry is used, not the last.
  EXPECT_EQ(cmd::find_server_endpoint(data, 7, 9), (Endpoint{"192.0.2.1", "1"}));
  EXPECT_EQ(cmd::find_server_endpoint(data, 8, 3), (Endpoint{"192.0.2.8", "8"})) << "only by the second rule";
  // The entry is found by both ids but has no ip, which gives the same error as a blank one in the
  // table above.
  EXPECT_EQ(cmd::find_server_endpoint(data, 9, 1).error(), "Selected server has no IP address");
  EXPECT_EQ(cmd::find_server_endpoint(data, 10, 1).error(), "Selected server not found in account data");
  // Account data without a server list is reported like an unknown server, not as a parse error.
  EXPECT_EQ(cmd::find_server_endpoint("{}", 7, 1).error(), "Selected server not found in account data");
  EXPECT_EQ(cmd::find_server_endpoint(std::nullopt, 7, 1).error(), "Not logged in");
  auto broken = cmd::find_server_endpoint("not json", 7, 1);
  // Must stop the test here: calling error() on an expected that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse account data: ")) << broken.error();
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

TEST(ServerEndpoint, CheckBeforeUse) {
  const struct {
    const char* host;
    const char* port;
    bool ok;
  } rows[] = {
      {"192.0.2.10", "443", true},
      {"vpn.example.com", "1", true},
      {"vpn.example.com.", "65535", true},
      {"a-b.example", "1194", true},
      {"[2001:db8::1]", "443", true},
      {"localhost", "443", true},
      {"-oProxyCommand=x", "443", false},
      {"-host.example", "443", false},
      {"evil host", "443", false},
      {"a\nb", "443", false},
      {"a\tb", "443", false},
      {"host\x7f", "443", false},
      {"", "443", false},
      {"2001:db8::1", "443", false},
      {"[192.0.2.1]", "443", false},
      {"[2001:db8::1", "443", false},
      {"host_name.example", "443", false},
      {"a..b", "443", false},
      {"192.0.2.300", "443", false},
      {"x.-y.example", "443", false},
      {"vpn.example.com", "0", false},
      {"vpn.example.com", "65536", false},
      {"vpn.example.com", "", false},
      {"vpn.example.com", "+443", false},
      {"vpn.example.com", "-1", false},
      {"vpn.example.com", "tcp", false},
      {"vpn.example.com", "443 ", false},
      {"vpn.example.com", "1194;x", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(cmd::check_endpoint(Endpoint{r.host, r.port}).has_value(), r.ok) << r.host << " " << r.port;
  // A DNS label holds at most 63 characters, so 64 is the first length that must fail; the
  // characters themselves are all allowed.
  EXPECT_EQ(cmd::check_endpoint(Endpoint{std::string(64, 'a') + ".example", "1"}).has_value(), false);
}

TEST(ProfileTemplate, DecodesWhateverTheWhiteSpace) {
  // 125 bytes encode to 168 characters, long enough that the 64 and 76 column breaks really fall
  // inside the payload.
  const std::string profile = "client\nremote remoteServerIP remotePort udp\n" + std::string(80, '#') + "\n";
  const std::string plain = velk_lib::base64::encode(profile);
  // The separator also follows the last piece, so each broken form ends in white space after the
  // padding too.
  auto broken = [&](std::size_t width, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < plain.size(); i += width) out += plain.substr(i, width) + std::string(sep);
    return out;
  };
  // Widths 3 and 5 are not multiples of four, so separators land inside Base64 groups. The
  // no-break space is two bytes in UTF-8 and has to be dropped as one character.
  for (const std::string& payload :
       {plain, broken(64, "\n"), broken(76, "\r\n"), broken(3, " \t"), broken(5, "\u00a0")}) {
    EXPECT_EQ(cmd::decode_profile_template(payload), profile) << payload;
  }
}

// Offsets count the payload after white space is removed: in the first row '*' is at 9 with the
// line break and at 8 without it, and 8 is reported. Symbols are given by character code, 42 for
// '*' and 61 for '='.
TEST(ProfileTemplate, DecodeErrors) {
  const struct {
    std::string payload;
    std::string error;
  } rows[] = {
      {"Y2xp\nZW50*Cg==", "openvpn inner base64: Invalid symbol 42, offset 8."},
      {"Y2xp=W50", "openvpn inner base64: Invalid symbol 61, offset 4."},
      {"Y2xpZR==", "openvpn inner base64: Invalid last symbol 82, offset 5."},
      {"Y2xpZ", "openvpn inner base64: Invalid input length: 5"},
      {"Y2xpZQ", "openvpn inner base64: Invalid padding"},
      {"Y2xpZQ=", "openvpn inner base64: Invalid padding"},
      {"/w==", "openvpn profile utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"YWLD", "openvpn profile utf-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(cmd::decode_profile_template(r.payload), std::unexpected(r.error)) << r.payload;
  EXPECT_EQ(cmd::decode_profile_template(" \n\t"), "") << "nothing left is the empty profile";
}

// Placeholders are matched with exact case, and every occurrence is filled, but only the first
// remote line is logged. In the last row the host itself contains a placeholder: it is not filled
// a second time, yet the warning appears, because the finished text is what gets searched.
TEST(ProfileTemplate, FillsThePlaceholders) {
  const Endpoint v4{"203.0.113.7", "1194"};
  const struct {
    std::string profile;
    Endpoint endpoint;
    std::string filled;
    std::vector<std::string> lines; // expected log lines
  } rows[] = {
      {"remote remoteServerIP remotePort udp\n",
       v4,
       "remote 203.0.113.7 1194 udp\n",
       {"info velk_lib::vpn::commands VPN(ovpn): resolved remote line -> remote 203.0.113.7 1194 udp"}},
      {"remote remoteIP remotePort tcp\r\nremote remoteIP remotePort udp\r\n",
       v4,
       "remote 203.0.113.7 1194 tcp\r\nremote 203.0.113.7 1194 udp\r\n",
       {"info velk_lib::vpn::commands VPN(ovpn): resolved remote line -> remote 203.0.113.7 1194 tcp\n"}},
      {"client\n\t remote remoteServerIP remotePort\n",
       Endpoint{"[2001:db8::1]", "443"},
       "client\n\t remote [2001:db8::1] 443\n",
       {"resolved remote line -> \t remote [2001:db8::1] 443"}},
      {"remote RemoteIP REMOTEPORT\n",
       v4,
       "remote RemoteIP REMOTEPORT\n",
       {"resolved remote line -> remote RemoteIP"}},
      // Read as openvpn reads it: inline data holds no directive, a tab parts words.
      {"<ca>\nremote x\n</ca>\nremote\tremoteIP remotePort\n",
       v4,
       "<ca>\nremote x\n</ca>\nremote\t203.0.113.7 1194\n",
       {"resolved remote line -> remote\t203.0.113.7 1194\n"}},
      {"client\nremotes x\n#remote x\n",
       v4,
       "client\nremotes x\n#remote x\n",
       {"warning velk_lib::vpn::commands VPN(ovpn): no `remote` line found in resolved profile"}},
      {"remote remoteIP remotePort\n",
       Endpoint{"remoteIP.example", "1"},
       "remote remoteIP.example 1\n",
       {"warning velk_lib::vpn::commands VPN(ovpn): profile still contains unresolved placeholders after "
        "substitution \u2014 the .ovpn "
        "template may use different tokens"}},
  };
  for (const auto& r : rows) {
    // A new capture for each row, made before the call, keeps messages of an earlier row from
    // satisfying this one.
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    EXPECT_EQ(cmd::fill_profile_template(r.profile, r.endpoint), r.filled) << r.profile;
    for (const auto& line : r.lines) EXPECT_TRUE(log.has(line)) << log.text();
    // Only the row with the capitalised tokens matches: tokens in another case stay in the text
    // and must not raise the unresolved-placeholder warning.
    if (r.profile.find("RemoteIP") != std::string::npos)
      EXPECT_EQ(log.text().find("warning"), std::string::npos);
  }
}

} // namespace
