// JSON and debug forms of the VPN records: golden texts, a reading table of
// accepted and refused documents, round trips, and secrets kept out of logs.
#include "vpn/types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace velk_lib::vpn;
using nlohmann::json;
using velk_lib::net::parse_ip;

// ---- golden texts ------------------------------------------------------------

TEST(VpnRecordsGolden, IdleStatusText) {
  // A default-constructed status must write its two unset optionals as null instead of leaving
  // them out, so a reader of the text finds all six keys. The names are camelCase here, while the
  // debug form of the same record uses bytes_rx and kill_switch.
  EXPECT_EQ(
      to_json_text(VpnStatus{}),
      R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false})");
}

TEST(VpnRecordsGolden, DefaultPolicyTextAndValue) {
  // The text writer keeps the declared member order, defaultAction first, and writes empty lists
  // as []. The comparison is on the whole string, so a changed order, an added space or a new
  // member fails here.
  EXPECT_EQ(to_json_text(default_split_policy()), R"({"defaultAction":"tunnel","nets":[],"apps":[]})");
  // In memory the keys are sorted, so a stored policy lists them that way.
  EXPECT_EQ(to_json_value(default_split_policy()).dump(),
            R"({"apps":[],"defaultAction":"tunnel","nets":[]})");
}

// Sorting must reach the objects inside the lists too: within a rule "action" moves before
// "value", and within an app it moves before "id". The text form of the same policy keeps the
// declared order at both levels.
TEST(VpnRecordsGolden, PolicyValueSortsNestedKeys) {
  SplitPolicy p;
  p.default_action = SplitAction::Bypass;
  p.nets = {{"10.0.0.0/8", SplitAction::Tunnel}};
  p.apps = {{"/usr/bin/firefox", SplitAction::Bypass}};
  // A net rule names its subject "value" and an app names it "id", although both records are
  // filled alike with a text and an action.
  EXPECT_EQ(to_json_text(p), R"({"defaultAction":"bypass","nets":[{"value":"10.0.0.0/8","action":"tunnel"}],)"
                             R"("apps":[{"id":"/usr/bin/firefox","action":"bypass"}]})");
  // The value is an nlohmann::json, whose objects keep their keys sorted by name, so dump() gives
  // apps, defaultAction, nets whatever order they were inserted in.
  EXPECT_EQ(to_json_value(p).dump(),
            R"({"apps":[{"action":"bypass","id":"/usr/bin/firefox"}],"defaultAction":"bypass",)"
            R"("nets":[{"action":"tunnel","value":"10.0.0.0/8"}]})");
}

TEST(VpnRecordsGolden, ConnectedStatusText) {
  // The members are filled by position: state, received bytes, sent bytes, connected-since, error,
  // kill switch. The received count is 2^64 - 1, which a signed 64-bit writer would print as -1
  // and a double could not hold exactly. The error text holds quotes, which must come out escaped.
  VpnStatus s{VpnState::Connected, 18446744073709551615ull, 7, 1700000000123ull, "last \"one\"", true};
  EXPECT_EQ(to_json_text(s), R"({"state":"connected","bytesRx":18446744073709551615,"bytesTx":7,)"
                             R"("connectedSinceMs":1700000000123,"error":"last \"one\"","killSwitch":true})");
}

WgConfig sample_wg() {
  WgConfig c;
  c.private_key = "WG-PRIVATE-KEY-SECRET=";
  c.addresses = {"10.66.0.2/32", "fd00::2/128"};
  // The second address is spelled with all its zero groups on purpose: the expected outputs have
  // 2606:4700:4700::1111, which shows that the writers print the parsed address and not the text
  // it came from. The results of parse_ip are dereferenced unchecked, so these literals must stay
  // valid addresses.
  c.dns = {*parse_ip("1.1.1.1"), *parse_ip("2606:4700:4700:0000:0000:0000:0000:1111")};
  c.mtu = 1420;
  c.peer.public_key = "PEERPUB=";
  c.peer.preshared_key = "WG-PRESHARED-SECRET=";
  // An IPv6 endpoint is written with brackets, [2001:db8::1]:51820, because without them the port
  // could not be told from the last group.
  c.peer.endpoint = {*parse_ip("2001:db8::1"), 51820};
  c.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  c.peer.persistent_keepalive = 25;
  return c;
}

TEST(VpnRecordsGolden, WireguardConfigText) {
  // A VpnConfig is written as an object with one member, whose name is the variant and whose value
  // is the record. The private and preshared keys appear in clear here: JSON carries the real
  // values, and redaction belongs to the debug forms alone.
  EXPECT_EQ(
      to_json_text(VpnConfig(sample_wg())),
      R"({"Wireguard":{"private_key":"WG-PRIVATE-KEY-SECRET=","addresses":["10.66.0.2/32","fd00::2/128"],)"
      R"("dns":["1.1.1.1","2606:4700:4700::1111"],"mtu":1420,"peer":{"public_key":"PEERPUB=",)"
      R"("preshared_key":"WG-PRESHARED-SECRET=","endpoint":"[2001:db8::1]:51820",)"
      R"("allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive":25}}})");

  // Works on a fresh copy with the optionals reset and the DNS list emptied, to show the
  // difference between the two kinds of nothing: an empty list is written as [], an unset optional
  // as null. The IPv4 endpoint must come out without brackets.
  WgConfig bare = sample_wg();
  bare.mtu.reset();
  bare.dns.clear();
  bare.peer.preshared_key.reset();
  bare.peer.persistent_keepalive.reset();
  bare.peer.endpoint = {*parse_ip("192.0.2.7"), 443};
  const std::string text = to_json_text(VpnConfig(bare));
  // The fragments span neighbouring members, so they also pin the place of the null: mtu directly
  // after dns, and the endpoint directly after the preshared key.
  EXPECT_NE(text.find(R"("dns":[],"mtu":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("preshared_key":null,"endpoint":"192.0.2.7:443",)"), std::string::npos) << text;
  // The three closing braces end the peer, the WireGuard record and the outer variant object, so
  // this also proves that the keepalive is the last member written.
  EXPECT_NE(text.find(R"("persistent_keepalive":null}}})"), std::string::npos) << text;
}

TEST(VpnRecordsGolden, OtherVariantsText) {
  // The server port of this record is a number in JSON, 8388 without quotes, and the empty DNS
  // list is still written.
  EXPECT_EQ(to_json_text(VpnConfig(SsConfig{"ss.example.net", 8388, "chacha20-ietf-poly1305", "pw", {}})),
            R"({"Shadowsocks":{"server":"ss.example.net","server_port":8388,)"
            R"("method":"chacha20-ietf-poly1305","password":"pw","dns":[]}})");
  // Line breaks in the profile become the two characters \n in the text, so a profile of several
  // lines stays one JSON string.
  EXPECT_EQ(to_json_text(VpnConfig(OpenVpnConfig{"client\nremote h 1194\n", "u", "p"})),
            R"({"OpenVpn":{"config":"client\nremote h 1194\n","username":"u","password":"p"}})");
  // The port of this record is a text, written as "443" with quotes, unlike server_port above. The
  // reading table refuses a number in its place.
  EXPECT_EQ(to_json_text(VpnConfig(OpenConnectConfig{"gw.example.net", "443", "u", "p"})),
            R"({"OpenConnect":{"server":"gw.example.net","port":"443","username":"u","password":"p"}})");
}

TEST(VpnRecordsGolden, TextsEscapedOnlyWhereJsonNeedsIt) {
  // Mixes characters that JSON must escape (backslash, quote, control byte 0x01, tab) with ones
  // that need none: the two-byte UTF-8 letter and the slash must pass through unchanged.
  SplitRule rule{"caf\xc3\xa9 \\ \"q\" \x01\t/", SplitAction::Tunnel};
  EXPECT_EQ(to_json_text(rule),
            "{\"value\":\"caf\xc3\xa9 \\\\ \\\"q\\\" \\u0001\\t/\",\"action\":\"tunnel\"}");
  // Bytes that are not UTF-8 never make the writer fail or emit invalid JSON.
  SplitRule broken{
      "a\xff"
      "b",
      SplitAction::Bypass};
  // The literal above is split in two because a hex escape takes as many hex digits as follow it,
  // and the b would be read as part of \xff. The test asks just for a text that reads back; it
  // does not fix what stands in place of the bad byte.
  const std::string text = to_json_text(broken);
  EXPECT_TRUE(from_json_text<SplitRule>(text).has_value()) << text;
}

TEST(VpnRecordsGolden, WriteJsonAppendsToMessage) {
  // The message is left open after "status": so that the record lands in the place of the value.
  // write_json must add to the end of the string, neither clearing it nor closing the outer
  // object, and the caller supplies the last brace.
  std::string message = R"({"kind":"status","status":)";
  write_json(message, VpnStatus{});
  message += "}";
  EXPECT_EQ(message, R"({"kind":"status","status":{"state":"disconnected","bytesRx":0,"bytesTx":0,)"
                     R"("connectedSinceMs":null,"error":null,"killSwitch":false}})");
  // An ordered_json keeps keys in the order of insertion, so "kind" stays first and the policy
  // keeps defaultAction, nets, apps. Putting the policy in as a plain json value would give it
  // sorted keys instead.
  nlohmann::ordered_json built{{"kind", "set_split_policy"}};
  built["policy"] = to_ordered_json(default_split_policy());
  EXPECT_EQ(built.dump(),
            R"({"kind":"set_split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[]}})");
}

// ---- reading table ----------------------------------------------------------------

using Reread = std::expected<std::string, std::string> (*)(std::string_view);

// Reads a record from text and writes it back: the written text shows what
// was read, field by field.
template <class T>
std::expected<std::string, std::string> reread(std::string_view text) {
  auto record = from_json_text<T>(text);
  // The reader's error text is handed on unchanged, so the tables below can compare its wording.
  // An accepted record goes through the writer, which fills in absent optionals as null and puts
  // members in declared order.
  if (!record) return std::unexpected(record.error());
  return to_json_text(*record);
}

// One row of the reading table. The record type is hidden behind the function pointer, which
// points at one instantiation of reread, so rows for different records can share a single vector
// and loop.
struct ReadCase {
  const char* what;
  Reread read;
  std::string input;
  // Decides how expect is compared: an accepted input must match it in full, while a refused one
  // needs it just as a part of the error text.
  bool ok;
  std::string expect; // ok: the record written back; error: a part of the error text
};

// The text that IdleStatusText expects, used here both as input and as expected output. It is a
// plain character pointer, so rows that add something to it first wrap it in std::string.
constexpr auto kIdle =
    R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false})";
constexpr auto kDefaultPolicy = R"({"defaultAction":"tunnel","nets":[],"apps":[]})";

// Builds the JSON input for a WgConfig around the members under test. The members go between
// "addresses" and "peer", so they must be empty or end with a comma: passing "dns":[], gives
// ..."addresses":[...],"dns":[],"peer":{...}. The peer members come without a comma at the end,
// since the braces close right after them.
std::string wg_with(const std::string& members,
                    const std::string& peer_members =
                        R"("public_key":"P","endpoint":"192.0.2.1:51820","allowed_ips":["0.0.0.0/0"])") {
  return R"({"private_key":"K","addresses":["10.0.0.2/32"],)" + members + R"("peer":{)" + peer_members + "}}";
}

// Builds the text expected back for an input from wg_with. The comma rule is the reverse: this
// function adds the comma before "peer" itself, so dns_mtu must not end with one. The default peer
// is the default of wg_with as the writer gives it, with preshared_key and persistent_keepalive
// present as null and in their declared places.
std::string wg_out(
    const std::string& dns_mtu,
    const std::string& peer =
        R"("public_key":"P","preshared_key":null,"endpoint":"192.0.2.1:51820","allowed_ips":["0.0.0.0/0"],"persistent_keepalive":null)") {
  return R"({"private_key":"K","addresses":["10.0.0.2/32"],)" + dns_mtu + R"(,"peer":{)" + peer + "}}";
}

// Rules the rows fix: unknown members are ignored, member order is free, and an absent optional
// equals null. An absent list is empty for a policy and for Shadowsocks DNS, but WireGuard
// requires its dns key. Null is refused for a list or a required member even where absence is
// allowed. Names and variants match by exact case, and a key given twice in one object is refused
// at any level.
const std::vector<ReadCase>& read_cases() {
  // Numbers must be written as integers and fit the member: an mtu of 65535 is read and 65536 is
  // refused as out of range, while 1.0 and 1e3 are refused for a counter although their values are
  // whole. A wrong type is reported before a missing key, so {"killSwitch":1} complains about the
  // boolean and not about the absent state. Texts are kept as given, surrounding spaces included;
  // addresses are parsed and written back in short form.
  static const std::vector<ReadCase> cases = {
      // VpnStatus
      {"status, optionals absent", reread<VpnStatus>,
       R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"killSwitch":false})", true, kIdle},
      {"status, any member order", reread<VpnStatus>,
       R"({"killSwitch":true,"error":"x","bytesTx":2,"connectedSinceMs":5,"bytesRx":1,"state":"error"})",
       true,
       R"({"state":"error","bytesRx":1,"bytesTx":2,"connectedSinceMs":5,"error":"x","killSwitch":true})"},
      {"status, trailing white space", reread<VpnStatus>, std::string(kIdle) + " \r\n\t", true, kIdle},
      {"status, largest counters", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":18446744073709551615,"bytesTx":0,"killSwitch":false})", true,
       R"({"state":"connected","bytesRx":18446744073709551615,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false})"},
      {"status without killSwitch", reread<VpnStatus>, R"({"state":"disconnected","bytesRx":0,"bytesTx":0})",
       false, R"(missing key "killSwitch")"},
      {"status with kill_switch instead", reread<VpnStatus>,
       R"({"state":"disconnected","bytesRx":0,"bytesTx":0,"kill_switch":false})", false,
       R"(missing key "killSwitch")"},
      {"status with bytes_rx is no alias", reread<VpnStatus>,
       R"({"state":"disconnected","bytes_rx":0,"bytesTx":0,"killSwitch":false})", false,
       R"(missing key "bytesRx")"},
      {"status, first missing in declared order", reread<VpnStatus>, R"({"bytesTx":0})", false,
       R"(missing key "state")"},
      {"status, type fault reported before missing key", reread<VpnStatus>, R"({"killSwitch":1})", false,
       R"(key "killSwitch": expected a boolean)"},
      {"status, key given twice", reread<VpnStatus>,
       R"({"state":"connected","state":"disconnected","bytesRx":0,"bytesTx":0,"killSwitch":false})", false,
       R"(duplicate key "state")"},
      {"status, state capitalised", reread<VpnStatus>,
       R"({"state":"Connected","bytesRx":0,"bytesTx":0,"killSwitch":false})", false,
       R"("disconnected", "connecting", "connected", "disconnecting" or "error")"},
      {"status, counter negative", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":-1,"bytesTx":0,"killSwitch":false})", false,
       R"(key "bytesRx": expected an unsigned 64-bit integer, found negative integer)"},
      {"status, counter above 64 bits", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":18446744073709551616,"bytesTx":0,"killSwitch":false})", false,
       R"(key "bytesRx": expected an unsigned 64-bit integer)"},
      {"status, counter with fraction", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":1.0,"bytesTx":0,"killSwitch":false})", false,
       R"(key "bytesRx": expected an unsigned 64-bit integer)"},
      {"status, counter with exponent", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":1e3,"bytesTx":0,"killSwitch":false})", false,
       R"(key "bytesRx": expected an unsigned 64-bit integer)"},
      {"status, counter as string", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":"5","bytesTx":0,"killSwitch":false})", false,
       R"(key "bytesRx": expected an unsigned 64-bit integer, found string)"},
      {"status, null for a required member", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":0,"bytesTx":0,"killSwitch":null})", false,
       R"(key "killSwitch": expected a boolean, found null)"},
      {"status, error of wrong type", reread<VpnStatus>,
       R"({"state":"error","bytesRx":0,"bytesTx":0,"error":5,"killSwitch":false})", false,
       R"(key "error": expected a string)"},
      {"status, not an object", reread<VpnStatus>, R"(["disconnected",0,0,null,null,false])", false,
       "expected an object, found array"},
      {"status, trailing garbage", reread<VpnStatus>, std::string(kIdle) + "x", false, "parse error"},
      {"status, empty text", reread<VpnStatus>, "", false, "parse error"},
      // VpnState and SplitAction on their own
      {"state", reread<VpnState>, R"("disconnecting")", true, R"("disconnecting")"},
      {"state as one-member object", reread<VpnState>, R"({"disconnected":null})", false, "found object"},
      {"action bypass", reread<SplitAction>, R"("bypass")", true, R"("bypass")"},
      {"action unknown", reread<SplitAction>, R"("direct")", false,
       R"(unknown variant "direct", expected one of "tunnel" or "bypass")"},

      // SplitPolicy, SplitRule, SplitApp
      {"policy, empty object", reread<SplitPolicy>, "{}", true, kDefaultPolicy},
      {"policy, bypass and an unknown member", reread<SplitPolicy>,
       R"({"defaultAction":"bypass","future":{"a":[1,{"b":null}]}})", true,
       R"({"defaultAction":"bypass","nets":[],"apps":[]})"},
      {"policy, nets null", reread<SplitPolicy>, R"({"nets":null})", false,
       R"(key "nets": expected an array, found null)"},
      {"policy, defaultAction null", reread<SplitPolicy>, R"({"defaultAction":null})", false,
       R"(key "defaultAction")"},
      {"policy, defaultAction capitalised", reread<SplitPolicy>, R"({"defaultAction":"Tunnel"})", false,
       R"("tunnel" or "bypass")"},
      {"policy, rule without action", reread<SplitPolicy>, R"({"nets":[{"value":"10.0.0.0/8"}]})", false,
       R"(key "nets": element 0: SplitRule: missing key "action")"},
      {"policy, app without action", reread<SplitPolicy>,
       R"({"apps":[{"id":"/usr/bin/a","action":"bypass"},{"id":"/usr/bin/b"}]})", false,
       R"(key "apps": element 1: SplitApp: missing key "action")"},
      {"policy, rule is not an object", reread<SplitPolicy>, R"({"nets":["10.0.0.0/8"]})", false,
       "SplitRule: expected an object, found string"},
      {"policy, same keys in sibling objects", reread<SplitPolicy>,
       R"({"nets":[{"value":" 10.0.0.0/8 ","action":"bypass"},{"value":"example.com","action":"tunnel"}],)"
       R"("apps":[{"action":"bypass","id":"/usr/bin/x"}]})",
       true,
       R"({"defaultAction":"tunnel","nets":[{"value":" 10.0.0.0/8 ","action":"bypass"},)"
       R"({"value":"example.com","action":"tunnel"}],"apps":[{"id":"/usr/bin/x","action":"bypass"}]})"},
      {"policy, key twice in a nested object", reread<SplitPolicy>,
       R"({"nets":[{"value":"a","action":"tunnel","value":"b"}]})", false, R"(duplicate key "value")"},
      {"policy, key twice at the top", reread<SplitPolicy>, R"({"nets":[],"nets":[]})", false,
       R"(duplicate key "nets")"},
      {"rule, escapes read back", reread<SplitRule>, R"({"value":"caf\u00e9\n","action":"tunnel"})", true,
       "{\"value\":\"caf\xc3\xa9\\n\",\"action\":\"tunnel\"}"},

      // WgConfig and WgPeer
      {"wg, no mtu", reread<WgConfig>, wg_with(R"("dns":[],)"), true, wg_out(R"("dns":[],"mtu":null)")},
      {"wg, mtu null", reread<WgConfig>, wg_with(R"("dns":[],"mtu":null,)"), true,
       wg_out(R"("dns":[],"mtu":null)")},
      {"wg, largest mtu", reread<WgConfig>, wg_with(R"("dns":[],"mtu":65535,)"), true,
       wg_out(R"("dns":[],"mtu":65535)")},
      {"wg, mtu above 16 bits", reread<WgConfig>, wg_with(R"("dns":[],"mtu":65536,)"), false,
       R"(key "mtu": expected an unsigned 16-bit integer, found 65536 (out of range))"},
      {"wg, mtu negative", reread<WgConfig>, wg_with(R"("dns":[],"mtu":-1,)"), false,
       R"(key "mtu": expected an unsigned 16-bit integer)"},
      {"wg, mtu with fraction", reread<WgConfig>, wg_with(R"("dns":[],"mtu":1420.5,)"), false,
       R"(key "mtu": expected an unsigned 16-bit integer)"},
      {"wg, without dns", reread<WgConfig>, wg_with(""), false, R"(WgConfig: missing key "dns")"},
      {"wg, dns addresses in usual form", reread<WgConfig>,
       wg_with(R"("dns":["2001:0db8:0000:0000:0000:0000:0000:0001","010.1.1.1"],)"), false,
       R"(key "dns": element 1: expected an IP address, found "010.1.1.1")"},
      {"wg, dns compressed on writing", reread<WgConfig>,
       wg_with(R"("dns":["2001:0db8:0000:0000:0000:0000:0000:0001","9.9.9.9"],)"), true,
       wg_out(R"("dns":["2001:db8::1","9.9.9.9"],"mtu":null)")},
      {"wg, dns host name", reread<WgConfig>, wg_with(R"("dns":["dns.example"],)"), false,
       R"(expected an IP address, found "dns.example")"},
      {"wg, peer options given", reread<WgConfig>,
       wg_with(R"("dns":[],)", R"("persistent_keepalive":25,"public_key":"P","preshared_key":"S",)"
                               R"("endpoint":"[2001:db8::9]:51820","allowed_ips":[])"),
       true,
       wg_out(
           R"("dns":[],"mtu":null)",
           R"("public_key":"P","preshared_key":"S","endpoint":"[2001:db8::9]:51820","allowed_ips":[],"persistent_keepalive":25)")},
      {"wg, endpoint host name", reread<WgConfig>,
       wg_with(R"("dns":[],)", R"("public_key":"P","endpoint":"vpn.example.com:51820","allowed_ips":[])"),
       false, R"(key "peer": WgPeer: key "endpoint": expected a socket address)"},
      {"wg, IPv6 endpoint without brackets", reread<WgConfig>,
       wg_with(R"("dns":[],)", R"("public_key":"P","endpoint":"2001:db8::9:51820","allowed_ips":[])"), false,
       R"(key "endpoint": expected a socket address)"},
      {"wg, endpoint without port", reread<WgConfig>,
       wg_with(R"("dns":[],)", R"("public_key":"P","endpoint":"192.0.2.1","allowed_ips":[])"), false,
       R"(key "endpoint": expected a socket address)"},
      {"wg, endpoint port above 16 bits", reread<WgConfig>,
       wg_with(R"("dns":[],)", R"("public_key":"P","endpoint":"192.0.2.1:65536","allowed_ips":[])"), false,
       R"(key "endpoint": expected a socket address)"},
      {"wg, keepalive as string", reread<WgConfig>,
       wg_with(R"("dns":[],)",
               R"("public_key":"P","endpoint":"192.0.2.1:1","allowed_ips":[],"persistent_keepalive":"25")"),
       false, R"(key "persistent_keepalive": expected an unsigned 16-bit integer, found string)"},
      {"wg, peer missing", reread<WgConfig>, R"({"private_key":"K","addresses":[],"dns":[]})", false,
       R"(missing key "peer")"},
      {"wg, texts not trimmed", reread<WgPeer>,
       R"({"public_key":" P ","endpoint":"192.0.2.1:1","allowed_ips":[" 0.0.0.0/0"]})", true,
       R"({"public_key":" P ","preshared_key":null,"endpoint":"192.0.2.1:1","allowed_ips":[" 0.0.0.0/0"],"persistent_keepalive":null})"},

      // SsConfig
      {"ss, without dns", reread<SsConfig>,
       R"({"server":"1.2.3.4","server_port":8388,"method":"aes-256-gcm","password":"pw"})", true,
       R"({"server":"1.2.3.4","server_port":8388,"method":"aes-256-gcm","password":"pw","dns":[]})"},
      {"ss, dns null", reread<SsConfig>,
       R"({"server":"h","server_port":1,"method":"m","password":"p","dns":null})", false,
       R"(key "dns": expected an array, found null)"},
      {"ss, port above 16 bits", reread<SsConfig>,
       R"({"server":"h","server_port":70000,"method":"m","password":"p"})", false,
       R"(key "server_port": expected an unsigned 16-bit integer)"},
      {"ss, port as string", reread<SsConfig>,
       R"({"server":"h","server_port":"8388","method":"m","password":"p"})", false,
       R"(key "server_port": expected an unsigned 16-bit integer, found string)"},
      {"ss, password missing", reread<SsConfig>, R"({"server":"h","server_port":1,"method":"m"})", false,
       R"(SsConfig: missing key "password")"},

      // OpenVpnConfig, OpenConnectConfig
      {"ovpn", reread<OpenVpnConfig>, R"({"password":"p","username":"u","config":"c"})", true,
       R"({"config":"c","username":"u","password":"p"})"},
      {"ovpn without password", reread<OpenVpnConfig>, R"({"config":"c","username":"u"})", false,
       R"(OpenVpnConfig: missing key "password")"},
      {"occ", reread<OpenConnectConfig>, R"({"server":"g","port":"443","username":"u","password":"p"})", true,
       R"({"server":"g","port":"443","username":"u","password":"p"})"},
      {"occ, port as number", reread<OpenConnectConfig>,
       R"({"server":"g","port":443,"username":"u","password":"p"})", false,
       R"(key "port": expected a string, found integer 443)"},

      // VpnConfig
      {"config, OpenVpn variant", reread<VpnConfig>,
       R"({"OpenVpn":{"config":"c","username":"u","password":"p"}})", true,
       R"({"OpenVpn":{"config":"c","username":"u","password":"p"}})"},
      {"config, Shadowsocks variant", reread<VpnConfig>,
       R"({"Shadowsocks":{"server":"h","server_port":1,"method":"m","password":"p","dns":["1.1.1.1"]}})",
       true,
       R"({"Shadowsocks":{"server":"h","server_port":1,"method":"m","password":"p","dns":["1.1.1.1"]}})"},
      {"config, Wireguard variant", reread<VpnConfig>, R"({"Wireguard":)" + wg_with(R"("dns":[],)") + "}",
       true, R"({"Wireguard":)" + wg_out(R"("dns":[],"mtu":null)") + "}"},
      {"config, two variants", reread<VpnConfig>,
       R"({"OpenVpn":{"config":"c","username":"u","password":"p"},)"
       R"("OpenConnect":{"server":"g","port":"1","username":"u","password":"p"}})",
       false, "found an object with 2 members"},
      {"config, no variant", reread<VpnConfig>, "{}", false, "found an object with 0 members"},
      {"config, bare variant name", reread<VpnConfig>, R"("OpenVpn")", false, "found string"},
      {"config, name in other case", reread<VpnConfig>,
       R"({"openvpn":{"config":"c","username":"u","password":"p"}})", false,
       R"(unknown variant "openvpn", expected one of "Wireguard", "Shadowsocks", "OpenVpn" or "OpenConnect")"},
      {"config, payload fault named", reread<VpnConfig>,
       R"({"OpenConnect":{"server":"g","port":1,"username":"u","password":"p"}})", false,
       R"(VpnConfig: key "OpenConnect": OpenConnectConfig: key "port": expected a string)"},
      {"config, payload key twice", reread<VpnConfig>,
       R"({"OpenVpn":{"config":"c","username":"u","password":"p","config":"d"}})", false,
       R"(duplicate key "config")"},
  };
  // The vector is a function-local static, built at the first call and kept until the program
  // ends, so the reference stays valid after the return.
  return cases;
}

TEST(VpnRecordsReading, Table) {
  for (const auto& c : read_cases()) {
    // All rows fail at the same few source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.what);
    const auto result = c.read(c.input);
    if (c.ok) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run. It is needed here
      // because the next check dereferences the result, which must hold a record. The streamed
      // error text is evaluated just on failure, when there is an error to read.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expect);
    } else {
      // The mirror of the branch above: error() may be called only when there is no value, and the
      // streamed *result is reached only when there unexpectedly is one.
      ASSERT_FALSE(result.has_value()) << "read as " << *result;
      // Searches for a fragment, so the rows do not depend on the full wording; WholeErrorTexts
      // compares complete messages.
      EXPECT_NE(result.error().find(c.expect), std::string::npos) << "error text: " << result.error();
    }
  }
}

TEST(VpnRecordsReading, JsonValues) {
  // The page's arguments and the store arrive as values; integers made in
  // memory are signed but still read when they are not negative.
  const json policy = {{"defaultAction", "bypass"}, {"nets", {{{"value", "1.1.1.1"}, {"action", "tunnel"}}}}};
  // In the value above, nested braces whose pairs each start with a string become an object, and
  // the extra pair of braces around it makes an array with that one object. The size check below
  // would catch a literal that was taken in another way.
  auto p = from_json_value<SplitPolicy>(policy);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->default_action, SplitAction::Bypass);
  ASSERT_EQ(p->nets.size(), 1u);
  EXPECT_EQ(p->nets[0].value, "1.1.1.1");

  // bytesRx is a signed 5 in memory and bytesTx a signed -5. The sign of the value decides, not
  // the integer type it is stored as, so the error has to name bytesTx.
  const json status = {
      {"state", "connecting"}, {"bytesRx", 5}, {"bytesTx", std::int64_t{-5}}, {"killSwitch", true}};
  auto s = from_json_value<VpnStatus>(status);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find(R"(key "bytesTx")"), std::string::npos) << s.error();

  // Neither null nor an empty array stands for an empty policy, although an empty object does and
  // gives the default policy.
  EXPECT_FALSE(from_json_value<SplitPolicy>(json(nullptr)).has_value());
  EXPECT_FALSE(from_json_value<SplitPolicy>(json::array()).has_value());
}

TEST(VpnRecordsReading, ParseJsonTextFindsDuplicatesAtAnyDepth) {
  // Duplicates are counted within one object. Here "b" occurs three times, but in three different
  // objects, so the text is accepted; a check that kept one set of names for the whole document
  // would refuse it.
  EXPECT_TRUE(parse_json_text(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})").has_value());
  // The doubled key sits in an object inside an object inside an array inside the top object, so
  // looking at the outer levels alone would miss it.
  auto deep = parse_json_text(R"({"a":[{"x":{"k":1,"k":2}}]})");
  ASSERT_FALSE(deep.has_value());
  // The message starts with no record name, because this function parses plain JSON before any
  // record type is involved.
  EXPECT_EQ(deep.error(), R"(duplicate key "k")");
  // Keys are compared exactly, case included.
  EXPECT_TRUE(parse_json_text(R"({"k":1,"K":2})").has_value());
  // Escaped spellings of one key are the same key.
  EXPECT_FALSE(parse_json_text(R"({"k":1,"\u006b":2})").has_value());
}

TEST(VpnRecordsReading, ParseJsonTextRefusesDeepNesting) {
  // Gives n opening and n closing brackets, so arrays(2) is [[]] and the depth is exactly n, with
  // the innermost array empty.
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects = "1";
  // Wraps the number 1 in 33 objects, from the inside out, which is one level past the limit.
  // Objects therefore have to count towards the depth as arrays do.
  for (int i = 0; i < 33; ++i) objects = R"({"a":)" + objects + "}";
  // Kept in one place because it is compared both ways: the deep inputs must give exactly this
  // text, and the stray brackets at the end must not.
  const std::string refused = "JSON nested deeper than 32 levels";
  // The limit itself is still allowed: 32 levels parse, and the 33 of the next check do not.
  EXPECT_TRUE(parse_json_text(arrays(32)).has_value());
  // The last input mixes both kinds: one object, one array and 31 inner arrays make 33 levels, so
  // the two kinds share one count. The 200000 opening brackets are never closed, yet the refusal
  // must be about depth, which means the depth is judged before the missing end is noticed.
  for (const auto& text :
       {arrays(33), arrays(100000), objects, std::string(200000, '['), R"({"a":[)" + arrays(31) + "]}"}) {
    auto parsed = parse_json_text(text);
    // Prints just the first 40 characters, since some of these inputs are hundreds of thousands of
    // characters long.
    ASSERT_FALSE(parsed.has_value()) << text.substr(0, 40);
    EXPECT_EQ(parsed.error(), refused);
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string brackets(100, '[');
  // A hundred opening brackets inside a string are far more than the limit, so a count that did
  // not keep track of strings would refuse this flat object.
  EXPECT_TRUE(parse_json_text(R"({"a":")" + brackets + R"("})").has_value());
  // The string starts with an escaped quote, which must not end it, and ends with an escaped
  // backslash followed by the real closing quote. A scan that just looks at the one character
  // before a quote would get the second case wrong and take the string to run on.
  EXPECT_TRUE(parse_json_text(R"({"a":"\")" + brackets + R"(\\"})").has_value());
  // The same for a member name: the brackets follow an escaped quote inside the key, so keys need
  // the same string handling as values.
  EXPECT_TRUE(parse_json_text(R"({"a\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[":1})").has_value());
  // Stray closing brackets are the parser's business.
  auto stray = parse_json_text("]]]]");
  // Four closing brackets with nothing open must end as an ordinary parse error. A depth count
  // that wrapped round below zero would look enormous and give the nesting refusal instead, which
  // the next check rules out.
  ASSERT_FALSE(stray.has_value());
  EXPECT_NE(stray.error(), refused);
}

TEST(VpnRecordsReading, ParseErrorsQuoteNoInput) {
  // A broken connect request may hold a password; its error text is logged.
  for (std::string text :
       {std::string("{\"password\":\"hunter2\xff\"}"), std::string(R"({"password":"hunter2)"),
        std::string(R"({"password":"hunter2"} hunter2)"), std::string(R"({"password":hunter2})")}) {
    // The inputs break at different points: a byte that is not UTF-8 inside the string, a string
    // that never ends, extra text after a complete object, and a bare word where a value belongs.
    // The JSON library's own messages quote the last token it read, which in such cases can be the
    // password itself.
    auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // Looks for "hunter" without the final digit, so a token that was cut short in the message is
    // caught as well.
    EXPECT_EQ(parsed.error().find("hunter"), std::string::npos) << parsed.error();
    // The position must survive, since without the quoted input it is what remains to find the
    // fault by.
    EXPECT_NE(parsed.error().find("parse error at line 1"), std::string::npos) << parsed.error();
    // The library puts its exception name and number in square brackets before the message; that
    // prefix has to be taken off.
    EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
  }
}

// ---- round trips ---------------------------------------------------------------------

template <class T>
void expect_round_trip(const T& value) {
  // Texts are compared instead of records, so a record type needs no equality operator to be
  // tested here. The helper returns void because ASSERT needs that, and a failed ASSERT leaves the
  // helper alone: the calling test goes on with its next record.
  const std::string text = to_json_text(value);
  auto back = from_json_text<T>(text);
  ASSERT_TRUE(back.has_value()) << back.error() << " reading " << text;
  EXPECT_EQ(to_json_text(*back), text);
  // And through the sorted in-memory value.
  auto from_value = from_json_value<T>(to_json_value(value));
  // The value has its keys sorted and the final text has them in declared order again, so equality
  // also shows that reading does not depend on the order of members.
  ASSERT_TRUE(from_value.has_value()) << from_value.error();
  EXPECT_EQ(to_json_text(*from_value), text);
}

TEST(VpnRecordsRoundTrip, EveryRecordThroughTextAndValue) {
  const WgConfig wg = sample_wg();
  expect_round_trip(wg);
  expect_round_trip(wg.peer);
  // The password holds a quote and a backslash, and the port and the two address families differ
  // from the golden sample.
  const SsConfig ss{"ss.example.net", 443, "aes-256-gcm", "p\"w\\", {*parse_ip("::1"), *parse_ip("8.8.8.8")}};
  expect_round_trip(ss);
  // The profile has a CR LF line end, an inline block and the byte 0x7f, and the password is one
  // three-byte UTF-8 character, so what must survive is the exact bytes and not merely readable
  // text.
  const OpenVpnConfig ovpn{"client\r\n<key>\nX\n</key>\n\x7f", "user@example.com", "\xe2\x82\xac"};
  expect_round_trip(ovpn);
  const OpenConnectConfig occ{"gw", "8443", "u", "p"};
  expect_round_trip(occ);
  for (const VpnConfig& c : {VpnConfig(wg), VpnConfig(ss), VpnConfig(ovpn), VpnConfig(occ)}) {
    expect_round_trip(c);
    auto back = from_json_text<VpnConfig>(to_json_text(c));
    ASSERT_TRUE(back.has_value());
    // Checks that the same alternative of the variant is held again, and not another record that
    // happens to have been filled alike.
    EXPECT_EQ(back->index(), c.index());
  }
  for (auto state : {VpnState::Disconnected, VpnState::Connecting, VpnState::Connected,
                     VpnState::Disconnecting, VpnState::Error}) {
    expect_round_trip(state);
    // Pairs each state with both optionals set. The reader does not tie them to the state: a
    // disconnected status may carry an error and a start time.
    expect_round_trip(VpnStatus{state, 1, 2, 3, "e", true});
  }
  expect_round_trip(VpnStatus{});
  // Fills both lists and uses both actions, so the elements taken from it below can be tested as
  // records on their own.
  SplitPolicy policy{SplitAction::Bypass,
                     {{"10.0.0.0/8", SplitAction::Tunnel}, {"example.com", SplitAction::Bypass}},
                     {{"/usr/bin/ssh", SplitAction::Tunnel}}};
  expect_round_trip(policy);
  expect_round_trip(policy.nets[0]);
  expect_round_trip(policy.apps[0]);
  expect_round_trip(SplitAction::Bypass);
  expect_round_trip(default_split_policy());
}

TEST(VpnRecordsRoundTrip, FieldsSurviveText) {
  // Equal texts alone could hide a loss that the writer and the reader share, so this test looks
  // at the members of the record read back.
  auto back = from_json_text<WgConfig>(to_json_text(sample_wg()));
  ASSERT_TRUE(back.has_value());
  // The outer parentheses are needed: the preprocessor does not group by braces, and the comma
  // before the port would split the macro's argument.
  EXPECT_EQ(back->peer.endpoint, (velk_lib::net::SocketAddress{*parse_ip("2001:db8::1"), 51820}));
  // Compares address values: the sample spells this address in full and the expectation in short
  // form, and both parse to the same address. at(1) throws if the list came back too short, where
  // [1] would read past its end.
  EXPECT_EQ(back->dns.at(1), *parse_ip("2606:4700:4700::1111"));
  // The expected value is built as an optional of the member's own type, so an empty result
  // compares unequal instead of being dereferenced.
  EXPECT_EQ(back->mtu, std::optional<std::uint16_t>(1420));
  EXPECT_EQ(back->peer.preshared_key, std::optional<std::string>("WG-PRESHARED-SECRET="));
}

TEST(VpnRecordsRoundTrip, PolicyAndStatusThroughValues) {
  SplitPolicy policy{
      SplitAction::Tunnel, {{"192.168.0.0/16", SplitAction::Bypass}}, {{"/opt/app", SplitAction::Bypass}}};
  // The store writes the value as text and reads it back as a value.
  const json stored = json::parse(to_json_value(policy).dump());
  // The text that was dumped and parsed has apps before defaultAction, and its numbers and strings
  // went through the JSON parser, as opposed to a value handed over in memory.
  auto back = from_json_value<SplitPolicy>(stored);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(to_json_text(*back), to_json_text(policy));

  // Connected-since is set and the error is not, so one status takes both ways through the value:
  // a number, and a null that must read back as absent.
  const VpnStatus status{VpnState::Connected, 10, 20, 30, std::nullopt, true};
  auto status_back = from_json_value<VpnStatus>(to_json_value(status));
  ASSERT_TRUE(status_back.has_value()) << status_back.error();
  EXPECT_EQ(to_json_text(*status_back), to_json_text(status));
}

// ---- debug forms ------------------------------------------------------------------------

TEST(VpnRecordsDebug, StatusAndPolicyForms) {
  // The debug form uses snake_case names, capitalised states and None for an unset optional, none
  // of which the JSON form does. The two have separate expectations, so a change to one must not
  // alter the other.
  EXPECT_EQ(debug_string(VpnStatus{}),
            "VpnStatus { state: Disconnected, bytes_rx: 0, bytes_tx: 0, connected_since_ms: None, "
            "error: None, kill_switch: false }");
  // Set optionals are wrapped in Some(...). The quotes and the line break in the error come out
  // escaped, which keeps the form on one line.
  EXPECT_EQ(debug_string(VpnStatus{VpnState::Error, 1, 2, 3, "bad \"x\"\n", true}),
            "VpnStatus { state: Error, bytes_rx: 1, bytes_tx: 2, connected_since_ms: Some(3), "
            "error: Some(\"bad \\\"x\\\"\\n\"), kill_switch: true }");
  EXPECT_EQ(debug_string(default_split_policy()),
            "SplitPolicy { default_action: Tunnel, nets: [], apps: [] }");
  SplitPolicy p{SplitAction::Bypass,
                {{"10.0.0.0/8", SplitAction::Tunnel}, {"a\\b", SplitAction::Bypass}},
                {{"/usr/bin/x", SplitAction::Tunnel}}};
  // Texts stand in quotes with a backslash doubled, while actions stand bare. List elements carry
  // their record name, so a rule and an app can be told apart in a long line.
  EXPECT_EQ(
      debug_string(p),
      "SplitPolicy { default_action: Bypass, nets: [SplitRule { value: \"10.0.0.0/8\", action: Tunnel }, "
      "SplitRule { value: \"a\\\\b\", action: Bypass }], apps: [SplitApp { id: \"/usr/bin/x\", "
      "action: Tunnel }] }");
  EXPECT_EQ(debug_string(SplitAction::Bypass), "Bypass");
  EXPECT_EQ(debug_string(VpnState::Disconnecting), "Disconnecting");
  // The enums and the records can be passed to fmt directly. The check after this one ties the two
  // routes together: formatting a status with {} has to give what debug_string gives.
  EXPECT_EQ(fmt::format("VPN: {} / {}", VpnState::Connected, SplitAction::Tunnel), "VPN: Connected / Tunnel");
  EXPECT_EQ(fmt::format("{}", VpnStatus{}), debug_string(VpnStatus{}));
}

TEST(VpnRecordsDebug, NoSecretsInAnyForm) {
  // Each text here must appear in one of the records built below, or searching for it proves
  // nothing. INLINE-KEY-SECRET stands inside the OpenVPN profile, so a form that hid the password
  // but printed the profile would still be caught.
  const std::string secrets[] = {"WG-PRIVATE-KEY-SECRET=", "WG-PRESHARED-SECRET=", "SS-PASSWORD-SECRET",
                                 "OVPN-PASSWORD-SECRET",   "INLINE-KEY-SECRET",    "OCC-PASSWORD-SECRET"};
  const SsConfig ss{"ss.example.net", 8388, "aes-256-gcm", "SS-PASSWORD-SECRET", {}};
  const OpenVpnConfig ovpn{"client\n<key>\nINLINE-KEY-SECRET\n</key>\n", "alice", "OVPN-PASSWORD-SECRET"};
  const OpenConnectConfig occ{"gw.example.net", "443", "alice", "OCC-PASSWORD-SECRET"};
  const WgConfig wg = sample_wg();
  // Covers each record alone, each one inside the variant, and the peer without its parent, since
  // a secret could slip out of any of these forms. The last entry goes through fmt, with one
  // variant and three plain records in a single line.
  const std::string forms[] = {debug_string(wg),
                               debug_string(wg.peer),
                               debug_string(ss),
                               debug_string(ovpn),
                               debug_string(occ),
                               debug_string(VpnConfig(wg)),
                               debug_string(VpnConfig(ss)),
                               debug_string(VpnConfig(ovpn)),
                               debug_string(VpnConfig(occ)),
                               fmt::format("{} {} {} {}", VpnConfig(wg), ss, ovpn, occ)};
  for (const auto& form : forms) {
    for (const auto& secret : secrets) {
      // Every form is searched for all six secrets, not just for its own, so the loops need no
      // table saying which secret belongs to which record.
      EXPECT_EQ(form.find(secret), std::string::npos) << form;
    }
    // Guards against passing for the wrong reason: an empty form, or one that left the secret
    // member out altogether, would contain no secret either.
    EXPECT_NE(form.find("<redacted>"), std::string::npos) << form;
  }
  // What is not secret stays visible for diagnosis.
  EXPECT_EQ(debug_string(VpnConfig(occ)),
            "OpenConnect(OpenConnectConfig { server: \"gw.example.net\", port: \"443\", username: \"alice\", "
            "password: <redacted> })");
  // The profile is shown by its size alone: 7 bytes for the client line, 6 for <key>, 18 for the
  // key line and 7 for </key>, line breaks included, make 38.
  EXPECT_EQ(debug_string(ovpn),
            "OpenVpnConfig { config: <38 bytes>, username: \"alice\", password: <redacted> }");
  // Some(<redacted>) still tells that a preshared key is set, where None would mean there is none.
  // The public key is printed as it is.
  EXPECT_EQ(
      debug_string(wg.peer),
      "WgPeer { public_key: \"PEERPUB=\", preshared_key: Some(<redacted>), endpoint: [2001:db8::1]:51820, "
      "allowed_ips: [\"0.0.0.0/0\", \"::/0\"], persistent_keepalive: Some(25) }");
}

// ---- whole texts of every record ----------------------------------------------------

// Every record's debug form in full, so a change to any one member shows.
TEST(VpnRecordsDebug, EveryRecordWhole) {
  // Goes one step further than the bare config of the JSON test by emptying the allowed addresses
  // too, so that a row below shows a peer with an empty list and no options.
  WgConfig bare = sample_wg();
  bare.mtu.reset();
  bare.dns.clear();
  bare.peer.preshared_key.reset();
  bare.peer.persistent_keepalive.reset();
  bare.peer.allowed_ips.clear();
  bare.peer.endpoint = {*parse_ip("192.0.2.7"), 443};
  // The second address is written with its zero groups and must be printed as 2001:db8::53,
  // without quotes, because it is an address and not a text.
  const SsConfig ss{"ss.example.net",
                    8388,
                    "aes-256-gcm",
                    "SS-PASSWORD-SECRET",
                    {*parse_ip("1.1.1.1"), *parse_ip("2001:db8:0:0:0:0:0:53")}};
  const struct {
    const char* what;
    // Computed while the table is being built, before the loop sets its trace, so the loop merely
    // compares two finished strings.
    std::string form;
    std::string expect;
  } cases[] = {
      {"wg, every option", debug_string(sample_wg()),
       "WgConfig { private_key: <redacted>, addresses: [\"10.66.0.2/32\", \"fd00::2/128\"], dns: [1.1.1.1, "
       "2606:4700:4700::1111], mtu: Some(1420), peer: WgPeer { public_key: \"PEERPUB=\", preshared_key: "
       "Some(<redacted>), endpoint: [2001:db8::1]:51820, allowed_ips: [\"0.0.0.0/0\", \"::/0\"], "
       "persistent_keepalive: Some(25) } }"},
      {"wg variant, no options", debug_string(VpnConfig(bare)),
       "Wireguard(WgConfig { private_key: <redacted>, addresses: [\"10.66.0.2/32\", \"fd00::2/128\"], dns: "
       "[], "
       "mtu: None, peer: WgPeer { public_key: \"PEERPUB=\", preshared_key: None, endpoint: 192.0.2.7:443, "
       "allowed_ips: [], persistent_keepalive: None } })"},
      {"ss", debug_string(ss),
       "SsConfig { server: \"ss.example.net\", server_port: 8388, method: \"aes-256-gcm\", password: "
       "<redacted>, dns: [1.1.1.1, 2001:db8::53] }"},
      {"ss variant", debug_string(VpnConfig(SsConfig{})),
       "Shadowsocks(SsConfig { server: \"\", server_port: 0, method: \"\", password: <redacted>, dns: [] })"},
      {"ovpn variant, empty profile", debug_string(VpnConfig(OpenVpnConfig{"", "u", "p"})),
       "OpenVpn(OpenVpnConfig { config: <0 bytes>, username: \"u\", password: <redacted> })"},
      {"occ", debug_string(OpenConnectConfig{"gw", "", "", "p"}),
       "OpenConnectConfig { server: \"gw\", port: \"\", username: \"\", password: <redacted> }"},
      {"texts with controls and bytes not UTF-8",
       debug_string(SplitApp{"a\xff\x01\x7f\t\\\"'", SplitAction::Bypass}),
       "SplitApp { id: \"a\xef\xbf\xbd\\u{1}\\u{7f}\\t\\\\\\\"'\", action: Bypass }"},
      {"status, connecting", debug_string(VpnStatus{VpnState::Connecting, 0, 0, 0, "", false}),
       "VpnStatus { state: Connecting, bytes_rx: 0, bytes_tx: 0, connected_since_ms: Some(0), error: "
       "Some(\"\"), kill_switch: false }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.form, c.expect);
  }
}

// Reader errors in full: the record named, the member named, the wording.
TEST(VpnRecordsReading, WholeErrorTexts) {
  // The required members of a peer without the braces around them, so a row can append an optional
  // member that starts with a comma, or place the whole inside a WgConfig.
  const std::string peer_ok = R"("public_key":"P","endpoint":"192.0.2.1:1","allowed_ips":[])";
  // These three lists are the closing part of several messages, in the order the reader names the
  // choices and with "or" before the last. A new variant, state or action has to be added here as
  // well as to the fragments in the reading table.
  const std::string variants = R"("Wireguard", "Shadowsocks", "OpenVpn" or "OpenConnect")";
  const std::string states = R"("disconnected", "connecting", "connected", "disconnecting" or "error")";
  const std::string actions = R"("tunnel" or "bypass")";
  // The messages build up from the outside in: a missing server in a Shadowsocks payload reads
  // VpnConfig: key "Shadowsocks": SsConfig: missing key "server". Type faults are looked for
  // first, in declared order and not in the order of the text, so {"mtu":"x","private_key":1}
  // names private_key. Missing keys come after that, again the first in declared order.
  const struct {
    const char* what;
    Reread read;
    std::string input;
    // The complete message, unlike expect in ReadCase. For a wrong type, integers and fractions
    // are shown with their value and a string just as "string"; a text that fails to parse as an
    // address is quoted with its escapes, as in "x\n".
    std::string error;
  } cases[] = {
      // WgPeer
      {"peer, not an object", reread<WgPeer>, "null", "WgPeer: expected an object, found null"},
      {"peer, first missing", reread<WgPeer>, "{}", R"(WgPeer: missing key "public_key")"},
      {"peer, missing after present ones", reread<WgPeer>, R"({"public_key":"P","allowed_ips":[]})",
       R"(WgPeer: missing key "endpoint")"},
      {"peer, preshared key of wrong type", reread<WgPeer>, "{" + peer_ok + R"(,"preshared_key":1})",
       R"(WgPeer: key "preshared_key": expected a string, found integer 1)"},
      {"peer, allowed ips element", reread<WgPeer>,
       R"({"public_key":"P","endpoint":"192.0.2.1:1","allowed_ips":["a",true]})",
       R"(WgPeer: key "allowed_ips": element 1: expected a string, found boolean)"},
      {"peer, endpoint a number", reread<WgPeer>, R"({"public_key":"P","endpoint":5,"allowed_ips":[]})",
       R"(WgPeer: key "endpoint": expected a socket address string, found integer 5)"},
      {"peer, endpoint a host name", reread<WgPeer>,
       R"({"public_key":"P","endpoint":"vpn.example:1","allowed_ips":[]})",
       R"(WgPeer: key "endpoint": expected a socket address such as "192.0.2.1:51820" or )"
       R"("[2001:db8::1]:51820", found "vpn.example:1")"},
      {"peer, keepalive negative", reread<WgPeer>, "{" + peer_ok + R"(,"persistent_keepalive":-3})",
       R"(WgPeer: key "persistent_keepalive": expected an unsigned 16-bit integer, found negative integer -3)"},
      // WgConfig
      {"wg, first missing", reread<WgConfig>, "{}", R"(WgConfig: missing key "private_key")"},
      {"wg, not an object", reread<WgConfig>, "[]", "WgConfig: expected an object, found array"},
      {"wg, dns element a number", reread<WgConfig>,
       R"({"private_key":"K","addresses":[],"dns":[1],"peer":{)" + peer_ok + "}}",
       R"(WgConfig: key "dns": element 0: expected an IP address string, found integer 1)"},
      {"wg, mtu with fraction", reread<WgConfig>,
       R"({"private_key":"K","addresses":[],"dns":[],"mtu":1420.5,"peer":{)" + peer_ok + "}}",
       R"(WgConfig: key "mtu": expected an unsigned 16-bit integer, found number 1420.5)"},
      {"wg, peer fault", reread<WgConfig>, R"({"private_key":"K","addresses":[],"dns":[],"peer":{}})",
       R"(WgConfig: key "peer": WgPeer: missing key "public_key")"},
      {"wg, type fault before an earlier missing key", reread<WgConfig>, R"({"addresses":"x"})",
       R"(WgConfig: key "addresses": expected an array, found string)"},
      {"wg, faults in declared order, not text order", reread<WgConfig>, R"({"mtu":"x","private_key":1})",
       R"(WgConfig: key "private_key": expected a string, found integer 1)"},
      // SsConfig
      {"ss, not an object", reread<SsConfig>, R"("h")", "SsConfig: expected an object, found string"},
      {"ss, first missing", reread<SsConfig>, "{}", R"(SsConfig: missing key "server")"},
      {"ss, port negative", reread<SsConfig>, R"({"server":"h","server_port":-1})",
       R"(SsConfig: key "server_port": expected an unsigned 16-bit integer, found negative integer -1)"},
      {"ss, port out of range", reread<SsConfig>, R"({"server":"h","server_port":70000})",
       R"(SsConfig: key "server_port": expected an unsigned 16-bit integer, found 70000 (out of range))"},
      {"ss, dns not an address", reread<SsConfig>,
       R"({"server":"h","server_port":1,"method":"m","password":"p","dns":["x\n"]})",
       R"(SsConfig: key "dns": element 0: expected an IP address, found "x\n")"},
      {"ss, dns an object", reread<SsConfig>,
       R"({"server":"h","server_port":1,"method":"m","password":"p","dns":{}})",
       R"(SsConfig: key "dns": expected an array, found object)"},
      // OpenVpnConfig, OpenConnectConfig
      {"ovpn, not an object", reread<OpenVpnConfig>, "true",
       "OpenVpnConfig: expected an object, found boolean"},
      {"ovpn, first missing", reread<OpenVpnConfig>, R"({"password":"p"})",
       R"(OpenVpnConfig: missing key "config")"},
      {"ovpn, profile an array", reread<OpenVpnConfig>, R"({"config":[]})",
       R"(OpenVpnConfig: key "config": expected a string, found array)"},
      {"occ, not an object", reread<OpenConnectConfig>, "1",
       "OpenConnectConfig: expected an object, found integer 1"},
      {"occ, first missing", reread<OpenConnectConfig>, R"({"server":"g"})",
       R"(OpenConnectConfig: missing key "port")"},
      {"occ, username null", reread<OpenConnectConfig>, R"({"server":"g","port":"1","username":null})",
       R"(OpenConnectConfig: key "username": expected a string, found null)"},
      // VpnConfig
      {"config, not an object", reread<VpnConfig>, "5",
       "VpnConfig: expected an object with exactly one member named " + variants + ", found integer 5"},
      {"config, two members", reread<VpnConfig>, R"({"a":1,"b":2})",
       "VpnConfig: expected an object with exactly one member named " + variants +
           ", found an object with 2 members"},
      {"config, unknown variant", reread<VpnConfig>, R"({"X":{}})",
       R"(VpnConfig: unknown variant "X", expected one of )" + variants},
      {"config, payload fault", reread<VpnConfig>, R"({"Shadowsocks":{}})",
       R"(VpnConfig: key "Shadowsocks": SsConfig: missing key "server")"},
      {"config, payload not an object", reread<VpnConfig>, R"({"Wireguard":null})",
       R"(VpnConfig: key "Wireguard": WgConfig: expected an object, found null)"},
      // VpnState, SplitAction
      {"state, a number", reread<VpnState>, "1", "VpnState: expected one of " + states + ", found integer 1"},
      {"state, unknown", reread<VpnState>, R"("up")",
       R"(VpnState: unknown variant "up", expected one of )" + states},
      {"action, null", reread<SplitAction>, "null",
       "SplitAction: expected one of " + actions + ", found null"},
      // VpnStatus
      {"status, first missing", reread<VpnStatus>, "{}", R"(VpnStatus: missing key "state")"},
      {"status, not an object", reread<VpnStatus>, "null", "VpnStatus: expected an object, found null"},
      {"status, unknown state", reread<VpnStatus>, R"({"state":"up"})",
       R"(VpnStatus: key "state": unknown variant "up", expected one of )" + states},
      {"status, since with fraction", reread<VpnStatus>,
       R"({"state":"connected","bytesRx":0,"bytesTx":0,"connectedSinceMs":1.5,"killSwitch":true})",
       R"(VpnStatus: key "connectedSinceMs": expected an unsigned 64-bit integer, found number 1.5)"},
      {"status, error an array", reread<VpnStatus>,
       R"({"state":"error","bytesRx":0,"bytesTx":0,"error":[],"killSwitch":true})",
       R"(VpnStatus: key "error": expected a string, found array)"},
      {"status, killSwitch a string", reread<VpnStatus>,
       R"({"state":"error","bytesRx":0,"bytesTx":0,"killSwitch":"true"})",
       R"(VpnStatus: key "killSwitch": expected a boolean, found string)"},
      // SplitRule, SplitApp, SplitPolicy
      {"rule, not an object", reread<SplitRule>, "1", "SplitRule: expected an object, found integer 1"},
      {"rule, first missing", reread<SplitRule>, R"({"action":"tunnel"})",
       R"(SplitRule: missing key "value")"},
      {"rule, action a boolean", reread<SplitRule>, R"({"value":"v","action":false})",
       R"(SplitRule: key "action": expected one of "tunnel" or "bypass", found boolean)"},
      {"app, first missing", reread<SplitApp>, "{}", R"(SplitApp: missing key "id")"},
      {"app, id a number", reread<SplitApp>, R"({"id":-2,"action":"tunnel"})",
       R"(SplitApp: key "id": expected a string, found negative integer -2)"},
      {"app, unknown action", reread<SplitApp>, R"({"id":"/a","action":"Bypass"})",
       R"(SplitApp: key "action": unknown variant "Bypass", expected one of "tunnel" or "bypass")"},
      {"policy, not an object", reread<SplitPolicy>, "null", "SplitPolicy: expected an object, found null"},
      {"policy, default action null", reread<SplitPolicy>, R"({"defaultAction":null})",
       R"(SplitPolicy: key "defaultAction": expected one of "tunnel" or "bypass", found null)"},
      {"policy, rule a string", reread<SplitPolicy>, R"({"nets":["10.0.0.0/8"]})",
       R"(SplitPolicy: key "nets": element 0: SplitRule: expected an object, found string)"},
      {"policy, apps an object", reread<SplitPolicy>, R"({"apps":{}})",
       R"(SplitPolicy: key "apps": expected an array, found object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = c.read(c.input);
    // Needed before error() is read; a row that is accepted by mistake prints the record it was
    // read as and ends the test there.
    ASSERT_FALSE(result.has_value()) << "read as " << *result;
    EXPECT_EQ(result.error(), c.error);
  }
}

} // namespace
