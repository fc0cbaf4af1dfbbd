// Configuration texts: Shadowsocks links and JSON, WireGuard INI, and the
// choice between them. Host names go to a fake resolver here; the system
// resolver has a test of its own (resolve_test.cpp).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "vpn/parser.hpp"

namespace parser = velk_lib::vpn::parser;
namespace vpn = velk_lib::vpn;
namespace net = velk_lib::net;
namespace base64 = velk_lib::base64;

namespace {

// Gives the form SIP002 links carry in their user information: the "-" and "_" alphabet with no
// "=" at the end, so the result can stand in a link before "@" or "#" without clashing with
// either.
std::string url_b64(std::string_view s) { return base64::encode(s, base64::Alphabet::url_safe, false); }
// Same input, other variant: the "+" and "/" alphabet with "=" padding. The link tests mix both
// helpers so that the reader has to accept either one.
std::string std_b64(std::string_view s) { return base64::encode(s, base64::Alphabet::standard, true); }

// Turns addresses into text in their given order, duplicates included, so that a failed comparison
// prints readable addresses and order counts in the match.
std::vector<std::string> ips(const std::vector<net::IpAddress>& list) {
  std::vector<std::string> out;
  for (const auto& ip : list) out.push_back(net::to_string(ip));
  return out;
}

// ---- small helpers ---------------------------------------------------------

TEST(SplitHostPort, HostsPortsAndTheirFaults) {
  // The port is what follows the last colon, which is how "[2001:db8::1]:8388" splits although the
  // address holds colons too. Brackets are stripped repeatedly, so "[[h]]" gives "h". White space,
  // Unicode blanks included, is trimmed before the port is read, but an error quotes the port
  // untrimmed: "host: x" reports ' x'. The range ends at 65535, and 0 is accepted.
  const struct {
    std::string in;
    std::string host; // empty: expect `error`
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"198.51.100.7:8388", "198.51.100.7", 8388, ""},
      {"[2001:db8::1]:8388", "2001:db8::1", 8388, ""},
      {"[[h]]:1", "h", 1, ""},
      {"host:+8388", "host", 8388, ""},
      {"host:0", "host", 0, ""},
      {"host:65535", "host", 65535, ""},
      {" host : 8388 ", "host", 8388, ""},
      {"\u3000host\u00a0:\u2003"
       "8388\u00a0",
       "host", 8388, ""},
      {"host:65536", "", 0, "ss uri: bad port '65536'"},
      {"host: x", "", 0, "ss uri: bad port ' x'"},
      {"host:", "", 0, "ss uri: bad port ''"},
      {"host:+", "", 0, "ss uri: bad port '+'"},
      {"host:-1", "", 0, "ss uri: bad port '-1'"},
      {"host:0x50", "", 0, "ss uri: bad port '0x50'"},
      {":8388", "", 0, "ss uri: empty host"},
      {"[]:8388", "", 0, "ss uri: empty host"},
      {":x", "", 0, "ss uri: bad port 'x'"}, // the port is tested first
      {"host", "", 0, "ss uri: missing host:port"},
      {"", "", 0, "ss uri: missing host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parser::split_hostport(c.in);
    // An empty host in the row selects the failure branch, so this table can't describe a success
    // with an empty host; the function refuses those anyway.
    if (c.host.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      // The streamed r.error() is evaluated just when the assertion fails, that is, when there is
      // an error to read. Calling it on a result that holds a value would be undefined.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (parser::HostPort{c.host, c.port}));
    }
  }
}

TEST(B64Any, AcceptsFourStrictVariants) {
  // "YQ" is the symbols 24 and 16, bits 011000 010000: the first eight make "a" and the last four
  // are zero. "YR" ends in 17, leaving 0001 over, and is refused. Two symbols need "==" and three
  // need "=", so "YQ=" is neither the bare nor the padded form.
  const struct {
    std::string in;
    // nullopt stands for a refusal. Empty input is different: it decodes successfully to an empty
    // string.
    std::optional<std::string> out;
  } cases[] = {
      {"YQ", "a"},         // no padding
      {"YQ==", "a"},       // canonical padding
      {"-_8", "\xfb\xff"}, // URL-safe alphabet
      {"+/8", "\xfb\xff"}, // standard alphabet
      {"+/8=", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},
      {"", ""},
      {"YQ=", std::nullopt},  // padding that is not canonical
      {"YR", std::nullopt},   // leftover bits in the last symbol
      {"Y Q", std::nullopt},  // white space
      {"YQ\n", std::nullopt}, // line break
      {"-/8", std::nullopt},  // alphabets mixed
      {"Y", std::nullopt},    // impossible length
      {"YQ:x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parser::b64_any(c.in);
    // Has to be an ASSERT: once both sides agree on having a value, the dereference of c.out below
    // is valid whenever r holds bytes.
    ASSERT_EQ(r.has_value(), c.out.has_value());
    if (r) {
      // Copied into a string by iterators so that raw bytes such as fb ff are compared by length
      // and content, with no need for them to be text.
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.out);
    }
  }
}

TEST(SplitCsv, TrimsAndDropsEmptyItems) {
  // The commas cut this into " a", " ", "b ", "" and a "c" between Unicode blanks. Trimming comes
  // before the test for emptiness, so the second piece, a lone blank, is dropped just like the
  // fourth.
  EXPECT_EQ(parser::split_csv(" a, ,b ,,\u00a0c\u3000"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parser::split_csv("10.0.0.2/32,fd00::2/128"),
            (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_TRUE(parser::split_csv("").empty());
  EXPECT_TRUE(parser::split_csv(" , ,").empty());
}

// ---- Shadowsocks links -----------------------------------------------------

TEST(SsUri, ReadsBothFormsAndRefusesWhatTheyCannotHold) {
  const std::string legacy_at = std_b64("aes-128-gcm:p@ss@host.example:8388");
  std::string legacy_wrapped = legacy_at;
  // Index 8 falls between two complete groups of four symbols, so the line break is the one thing
  // wrong with this body. Skipping white space in the decoder would make this row succeed.
  legacy_wrapped.insert(8, "\n");
  // The fragment is cut before the query is looked at, so "#tag?plugin=x" is no plugin, while
  // "?a=1&plugin=x" is refused although the plugin is not the first parameter. Plain user
  // information is not percent-decoded: "pa:ss%41" stays as it is. ":@host:1" passes because an
  // empty method and password are allowed as long as the colon is there.
  const struct {
    std::string link;
    std::string server; // empty: expect `error`
    std::uint16_t port;
    std::string method;
    std::string password;
    std::string error;
  } cases[] = {
      // SIP002, URL-safe Base64 without padding; query and fragment dropped.
      {"ss://" + url_b64("chacha20-ietf-poly1305:p>?ss~") + "@198.51.100.7:8388/?a=1#Home", "198.51.100.7",
       8388, "chacha20-ietf-poly1305", "p>?ss~", ""},
      {"ss://" + std_b64("aes-256-gcm:secret") + "@[2001:db8::1]:443", "2001:db8::1", 443, "aes-256-gcm",
       "secret", ""},
      // Plain user information, used unchanged; only the first ":" splits.
      {"ss://aes-256-gcm:pa:ss%41@host:8388", "host", 8388, "aes-256-gcm", "pa:ss%41", ""},
      {"  ss://m:p@host:8388/  ", "host", 8388, "m", "p", ""},
      {"ss://m:p@host:8388/", "host", 8388, "m", "p", ""},
      {"ss://m:p@host:8388///", "host", 8388, "m", "p", ""},
      {"ss://m:p@host:8388#tag?plugin=x", "host", 8388, "m", "p", ""},
      {"ss://:@host:1", "host", 1, "", "", ""},
      {"ss://m:p@h@host:1", "host", 1, "m", "p@h", ""},
      // Older form: the last "@" separates, so the password keeps its "@".
      {"ss://" + legacy_at, "host.example", 8388, "aes-128-gcm", "p@ss", ""},
      {"ss://" + url_b64("m:p@[2001:db8::2]:+9") + "#x", "2001:db8::2", 9, "m", "p", ""},
      // Refusals.
      {"ss://m:p@host:8388/?plugin=x", "", 0, "", "", "Shadowsocks plugin configs are not supported yet"},
      {"ss://m:p@host:8388?a=1&plugin=x", "", 0, "", "", "Shadowsocks plugin configs are not supported yet"},
      {"ss://" + legacy_at + "/?plugin=obfs", "", 0, "", "",
       "Shadowsocks plugin configs are not supported yet"},
      {"SS://m:p@host:8388", "", 0, "", "", "not an ss:// uri"},
      {"ss:/", "", 0, "", "", "not an ss:// uri"},
      {"http://m:p@host:1", "", 0, "", "", "not an ss:// uri"},
      {"ss://", "", 0, "", "", "ss uri: legacy body missing '@'"},
      {"ss://@host:8388", "", 0, "", "", "ss uri: userinfo missing 'method:password'"},
      {"ss://" + url_b64("no-colon") + "@host:1", "", 0, "", "",
       "ss uri: userinfo missing 'method:password'"},
      {"ss://" + url_b64("\xff\xfe:x") + "@host:1", "", 0, "", "", "ss uri: userinfo not valid UTF-8"},
      {"ss://" + legacy_wrapped, "", 0, "", "", "ss uri: body is not valid base64"},
      {"ss://not base64", "", 0, "", "", "ss uri: body is not valid base64"},
      {"ss://" + url_b64("\xff@host:1"), "", 0, "", "", "ss uri: body not valid UTF-8"},
      {"ss://" + url_b64("m:p"), "", 0, "", "", "ss uri: legacy body missing '@'"},
      {"ss://" + url_b64("mp@host:1"), "", 0, "", "", "ss uri: legacy creds missing 'method:password'"},
      {"ss://" + url_b64("m:p@host"), "", 0, "", "", "ss uri: missing host:port"},
      {"ss://m:p@host", "", 0, "", "", "ss uri: missing host:port"},
      {"ss://m:p@host:99999", "", 0, "", "", "ss uri: bad port '99999'"},
      {"ss://m:p@:8388", "", 0, "", "", "ss uri: empty host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = parser::parse_ss_uri(c.link);
    // An empty server in the row means a refusal is expected; the continue keeps the field checks
    // below from reading a result that holds no record.
    if (c.server.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->server, c.server);
    EXPECT_EQ(r->server_port, c.port);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->password, c.password);
    // A link has no place for DNS servers, so the list stays empty and is not filled with
    // defaults.
    EXPECT_TRUE(r->dns.empty());
  }
}

// ---- Shadowsocks JSON ------------------------------------------------------

TEST(ShadowsocksJson, AcceptsAliasesAndKeepsOnlyAddressesInDns) {
  // "host" and "port" stand in for "server" and "server_port", and the unknown key "extra" is
  // skipped whatever its value. Blanks before the object and a line break after it are allowed.
  auto r = parser::parse_shadowsocks(
      R"( {"host":"ss.example","port":8388,"method":"aes-256-gcm","password":"pw","extra":{"a":[1]},
           "dns":[" 192.0.2.53 ","not an address","2001:db8::53","192.0.2.53"]} )"
      "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->server, "ss.example");
  EXPECT_EQ(r->server_port, 8388);
  EXPECT_EQ(r->method, "aes-256-gcm");
  EXPECT_EQ(r->password, "pw");
  EXPECT_EQ(ips(r->dns), (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "192.0.2.53"}));

  // Shows how little the reader checks beyond types and presence: port 0, an empty method and an
  // empty password pass. The server must not be empty, and a single blank is enough for that.
  auto plain = parser::parse_shadowsocks(R"({"server":" ","server_port":0,"method":"","password":""})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->server, " "); // not trimmed
  EXPECT_TRUE(plain->dns.empty());
}

TEST(ShadowsocksJson, RefusesWithTheReadersReason) {
  // An alias and its main name count as the same key, so "server" together with "host" is a
  // duplicate just like "server" twice. Ports have to be JSON integers from 0 to 65535: the string
  // "8388", the number 8388.0, -1 and 65536 are refused. Unlike a bad address inside "dns", a
  // wrong type there is an error.
  const struct {
    std::string json;
    // A word to look for, such as the key at fault or "line" from a syntax error's position. The
    // full wording belongs to the JSON reader and is left open.
    std::string mentions; // besides the "shadowsocks json: " prefix
  } cases[] = {
      {R"({"server":"a","host":"b","server_port":1,"method":"m","password":"p"})", "duplicate"},
      {R"({"server":"a","server":"b","server_port":1,"method":"m","password":"p"})", "duplicate"},
      {R"({"server":"a","server_port":1,"port":2,"method":"m","password":"p"})", "duplicate"},
      {R"({"server":"a","port":"8388","method":"m","password":"p"})", "port"},
      {R"({"server":"a","port":65536,"method":"m","password":"p"})", "port"},
      {R"({"server":"a","port":-1,"method":"m","password":"p"})", "port"},
      {R"({"server":"a","port":8388.0,"method":"m","password":"p"})", "port"},
      {R"({"server":"a","port":1,"password":"p"})", "method"},
      {R"({"port":1,"method":"m","password":"p"})", "server"},
      {R"({"server":"a","port":1,"method":"m"})", "password"},
      {R"({"server":"a","port":1,"method":"m","password":7})", "password"},
      {R"({"server":"a","port":1,"method":"m","password":"p","dns":"192.0.2.53"})", "dns"},
      {R"({"server":"a","port":1,"method":"m","password":"p","dns":[1]})", "dns"},
      {R"({"server":"a","port":1,"method":"m","password":"p"} x)", "line"},
      {R"({"server":"a",)", "line"},
      {R"(["a",1,"m","p"])", "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parser::parse_shadowsocks(c.json);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("shadowsocks json: ")) << r.error();
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
  // Tested apart from the table because this check runs after the JSON has been read into a
  // record: its message has no "json" in the prefix and is matched in full.
  auto empty = parser::parse_shadowsocks(R"({"server":"","port":1,"method":"m","password":"p"})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "shadowsocks: empty server");
}

// ---- WireGuard INI ---------------------------------------------------------

// Resolves a few names and counts its calls; everything else fails.
struct FakeResolver {
  // std::less<> lets find() take the string_view key directly, without building a std::string for
  // each look-up. Keys are the whole "host:port" text, so the same host with another port is
  // unknown.
  std::map<std::string, std::vector<net::SocketAddress>, std::less<>> names;
  // Shared rather than a plain int, so that the function object from get() and this struct count
  // in the same place.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  parser::Resolver get() const {
    // Captures copies of the map and of the counter's pointer, so the function object stays valid
    // after the struct is gone. Tests depend on that when they call fake().get() on a temporary.
    // Names added after get() are not seen by it.
    return [names = names, calls = calls](
               std::string_view host_port) -> std::expected<std::vector<net::SocketAddress>, std::string> {
      // Counted before the look-up, so failed requests count as well. The lambda is const, but
      // that covers the pointer and not the int behind it.
      ++*calls;
      const auto it = names.find(host_port);
      // This text comes back at the end of the parser's "endpoint: resolve ..." message, and
      // FailuresInOrder compares it exactly; change both together.
      if (it == names.end()) return std::unexpected(std::string("Name or service not known"));
      return it->second;
    };
  }
};

// Shorthand for expected values. The parse result is dereferenced untested, so pass address
// literals with a port, IPv6 in brackets, and no host names.
net::SocketAddress sa(std::string_view text) { return *net::parse_socket_address(text); }

FakeResolver fake() {
  FakeResolver r;
  // Two addresses, IPv4 first: the test of host-name endpoints relies on this order to see that
  // the first one is taken.
  r.names["vpn.example:51820"] = {sa("198.51.100.9:51820"), sa("[2001:db8::9]:51820")};
  // A look-up that succeeds with an empty list, as opposed to one that fails; the parser has a
  // separate error for it.
  r.names["empty.example:1"] = {};
  return r;
}

// Used as the full-file example and again as a seed for the mutations. The DNS line holds an empty
// item and one that is no address, so four items give two servers. Changing a value here means
// changing the expectations in ReadsAFullFile.
constexpr std::string_view kFull = R"(# exported by the provider
[Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.0.0.2/32,fd00::2/128
DNS = 192.0.2.53, , not-an-address, 192.0.2.54
MTU = 1420

[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=
Endpoint = 192.0.2.1:51820
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 25
)";

TEST(WireGuardIni, ReadsAFullFile) {
  // The struct is kept in a variable, not used as a temporary, because its call counter is read at
  // the end.
  const auto resolver = fake();
  auto r = parser::parse(kFull, resolver.get());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->private_key, "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(ips(r->dns), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ(r->mtu, 1420);
  EXPECT_EQ(r->peer.public_key, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  EXPECT_EQ(r->peer.preshared_key, "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
  EXPECT_EQ(r->peer.endpoint, sa("192.0.2.1:51820"));
  EXPECT_EQ(r->peer.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(r->peer.persistent_keepalive, 25);
  EXPECT_EQ(*resolver.calls, 0); // a literal endpoint is never looked up
}

// A file with one interface and one peer, plus extra lines in each section.
std::string wg(std::string_view interface_lines, std::string_view peer_lines) {
  // With both arguments empty this is the smallest text that parses. Extra lines come after the
  // required ones in their section, so an added "Endpoint" is read second and replaces the
  // default, while other keys just add to it. "a" and "b" suffice as keys because the parser
  // doesn't check their shape.
  return "[Interface]\nPrivateKey = a\n" + std::string(interface_lines) +
         "\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:51820\n" + std::string(peer_lines) + "\n";
}

TEST(WireGuardIni, LineRulesAndValueEdges) {
  // A named type, unlike the other tables, since std::vector needs one to hold the cases.
  struct Case {
    std::string name;
    std::string text;
    // Each case looks at the fields its text touches, so the expectation is a function and not a
    // full record to compare.
    std::function<void(const vpn::WgConfig&)> check;
  };
  // An unusable MTU is no error, it leaves the field unset. Since ";" starts no comment, "1420 ;
  // jumbo" is the whole value and not a number. 70000 exceeds 65535 and -1 has a sign that is not
  // accepted, while "+1280" is read as 1280. "auto" and "off" clear a number set by an earlier
  // line. A keepalive of 0 stays a stored 0, distinct from unset.
  const std::vector<Case> cases = {
      {"CRLF lines, comments, no blanks around =",
       "[Interface]\r\nPrivateKey=abc= # the key\r\n[Peer]\r\nPublicKey=b=\r\nEndpoint=192.0.2.1:1\r\n",
       [](const vpn::WgConfig& c) {
         // The line splits at its first "=", so the one at the end of the value survives; the text
         // from "#" on is cut, and the blank and carriage return at the ends are trimmed.
         EXPECT_EQ(c.private_key, "abc=");
         EXPECT_EQ(c.peer.public_key, "b=");
       }},
      {"Unicode white space trimmed",
       "\u3000[Interface]\u00a0\n\u2003PrivateKey\u00a0=\u2002k\u205f\n[Peer]\nPublicKey = b\n"
       "Endpoint =\u3000192.0.2.1:1\u00a0\n",
       [](const vpn::WgConfig& c) {
         // Trimming applies to the whole line and again to the key and the value, which have
         // different Unicode blanks around them here.
         EXPECT_EQ(c.private_key, "k");
         EXPECT_EQ(c.peer.endpoint, sa("192.0.2.1:1"));
       }},
      {"headers and keys in any case",
       "[INTERFACE]\nprivatekey = k\n[pEeR]\nPUBLICKEY = p\nENDPOINT = 192.0.2.1:1",
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.private_key, "k"); }},
      {"semicolon is no comment", wg("MTU = 1420 ; jumbo", ""),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.mtu, std::nullopt); }},
      {"MTU then MTU = auto", wg("MTU = 1420\nMTU = auto", ""),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.mtu, std::nullopt); }},
      {"MTU too large", wg("MTU = 70000", ""),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.mtu, std::nullopt); }},
      {"MTU with +", wg("MTU = +1280", ""), [](const vpn::WgConfig& c) { EXPECT_EQ(c.mtu, 1280); }},
      {"MTU negative", wg("MTU = -1", ""), [](const vpn::WgConfig& c) { EXPECT_EQ(c.mtu, std::nullopt); }},
      {"keepalive with +", wg("", "PersistentKeepalive = +25"),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.persistent_keepalive, 25); }},
      {"keepalive off", wg("", "PersistentKeepalive = 25\nPersistentKeepalive = off"),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.persistent_keepalive, std::nullopt); }},
      {"keepalive 0", wg("", "PersistentKeepalive = 0"),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.persistent_keepalive, 0); }},
      {"empty preshared key", wg("", "PresharedKey ="),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.preshared_key, std::nullopt); }},
      {"empty preshared key keeps an earlier one", wg("", "PresharedKey = x\nPresharedKey ="),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.preshared_key, "x"); }},
      {"empty public key counts", "[Interface]\nPrivateKey =\n[Peer]\nPublicKey =\nEndpoint = 192.0.2.1:1",
       [](const vpn::WgConfig& c) {
         // What counts is that the key was seen, not that it has content: the "missing" errors are
         // for absent keys. An empty PresharedKey behaves differently and is treated as not given.
         EXPECT_EQ(c.private_key, "");
         EXPECT_EQ(c.peer.public_key, "");
       }},
      {"lines without = and keys of the other section are ignored",
       wg("PublicKey = other\nnonsense\nAllowedIPs = 1.2.3.4/32", "Address = 10.9.9.9/32\nDNS = 192.0.2.99"),
       [](const vpn::WgConfig& c) {
         // "b" comes from the helper's own [Peer] section. A key is looked up in the current
         // section alone, so PublicKey under [Interface] and Address under [Peer] do nothing and
         // raise no error.
         EXPECT_EQ(c.peer.public_key, "b");
         EXPECT_TRUE(c.peer.allowed_ips.empty());
         EXPECT_TRUE(c.addresses.empty());
         EXPECT_TRUE(c.dns.empty());
       }},
      {"unknown section makes no section current",
       wg("", "[Extra]\nPublicKey = other\nAllowedIPs = 10.0.0.0/8"),
       [](const vpn::WgConfig& c) {
         EXPECT_EQ(c.peer.public_key, "b");
         EXPECT_TRUE(c.peer.allowed_ips.empty());
       }},
      {"two peers merge into one",
       "[Interface]\nPrivateKey = a\n[Peer]\nPublicKey = first\nEndpoint = 192.0.2.1:1\nAllowedIPs = "
       "0.0.0.0/0\n"
       "[Peer]\nPublicKey = second\nEndpoint = [2001:db8::1]:2\nAllowedIPs = ::/0\n",
       [](const vpn::WgConfig& c) {
         // The record has room for one peer. Single values from the later section win, while lists
         // are appended to, so AllowedIPs ends up with the entries of both in file order.
         EXPECT_EQ(c.peer.public_key, "second");
         EXPECT_EQ(c.peer.endpoint, sa("[2001:db8::1]:2"));
         EXPECT_EQ(c.peer.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
       }},
      {"a second interface section continues the first",
       "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:1\n"
       "[Interface]\nAddress = fd00::2/128\nDNS = 2001:db8::53\n",
       [](const vpn::WgConfig& c) {
         // Returning to [Interface] resets nothing: the key from the first section is still there,
         // and Address grows from one entry to two.
         EXPECT_EQ(c.private_key, "a");
         EXPECT_EQ(c.addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
         EXPECT_EQ(ips(c.dns), (std::vector<std::string>{"2001:db8::53"}));
       }},
      {"later endpoint replaces earlier", wg("", "Endpoint = 192.0.2.7:7"),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.endpoint, sa("192.0.2.7:7")); }},
      {"host-name endpoint takes the first address", wg("", "Endpoint = vpn.example:51820"),
       [](const vpn::WgConfig& c) { EXPECT_EQ(c.peer.endpoint, sa("198.51.100.9:51820")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh resolver for each case, given explicitly so that the host-name case is answered from
    // the map and never from the network.
    auto r = parser::parse(c.text, fake().get());
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
}

TEST(WireGuardIni, FailuresInOrder) {
  // Endpoints are resolved while their line is read; the checks for missing keys follow after the
  // last line, in the order private key, public key, endpoint. So the "nowhere.example" text,
  // which has no private key either, reports the look-up, while "[Peer]" with a good endpoint
  // reports the private key. Header names must fill the brackets exactly: "[ Interface ]" opens no
  // known section.
  const struct {
    std::string name;
    std::string text;
    std::string error; // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"empty", "", "[Interface] PrivateKey missing"},
      {"garbage", "hello world\n{}", "[Interface] PrivateKey missing"},
      {"keys before the first header", "PrivateKey = a\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:1",
       "[Interface] PrivateKey missing"},
      {"blanks inside the brackets",
       "[ Interface ]\nPrivateKey = a\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:1",
       "[Interface] PrivateKey missing"},
      {"private key checked before public key", "[Peer]\nEndpoint = 192.0.2.1:1",
       "[Interface] PrivateKey missing"},
      {"no public key", "[Interface]\nPrivateKey = a\n[Peer]\nEndpoint = 192.0.2.1:1",
       "[Peer] PublicKey missing"},
      {"no endpoint", "[Interface]\nPrivateKey = a\n[Peer]\nPublicKey = b", "[Peer] Endpoint missing"},
      {"endpoint in the interface section",
       "[Interface]\nPrivateKey = a\nEndpoint = 192.0.2.1:1\n[Peer]\nPublicKey = b",
       "[Peer] Endpoint missing"},
      {"unresolvable endpoint ends the parse at once", "[Peer]\nEndpoint = nowhere.example:51820\n",
       "endpoint: resolve nowhere.example:51820: Name or service not known"},
      {"look-up without addresses", wg("", "Endpoint = empty.example:1"),
       "endpoint: no address for empty.example:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parser::parse(c.text, fake().get());
    ASSERT_FALSE(r);
    // Equality covers the host:port text and the resolver's own reason as well, so both have to
    // reach the caller unchanged.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WireGuardIni, EndpointsThatAreNoLiteralGoToTheSystemResolver) {
  // No name here needs the network: numeric hosts, or faults found before
  // any look-up.
  const struct {
    std::string value;
    std::optional<std::string> endpoint; // else: the error starts "endpoint: resolve <value>: "
  } cases[] = {
      {"192.0.2.1:+51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"192.0.2.1", std::nullopt},
      {"192.0.2.1:99999", std::nullopt},
      {"192.0.2.1:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Called without a resolver, so the default one is used. The helper has already set a valid
    // endpoint before this line; the refused values show that a bad later endpoint still fails the
    // parse and doesn't fall back to the earlier one.
    auto r = parser::parse(wg("", "Endpoint = " + c.value));
    if (c.endpoint) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->peer.endpoint.to_string(), *c.endpoint);
    } else {
      ASSERT_FALSE(r);
      const std::string prefix = "endpoint: resolve " + c.value + ": ";
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      // Some reason must follow the prefix, but its wording comes from the resolver and is not
      // fixed here.
      EXPECT_GT(r.error().size(), prefix.size());
    }
  }
  auto numeric = parser::resolve_host_port("192.0.2.1:5");
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_EQ(numeric->size(), 1u); // one socket type: no copies per protocol
}

// ---- the choice of form ----------------------------------------------------

class ParseConfig : public ::testing::Test {
protected:
  // Hooks a ring buffer into the parser's own logger, so the tests read the messages the parser
  // really writes. It holds the last 16; older ones are overwritten.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // "%v" is the bare message, and the empty last argument drops the line ending. With the
    // default pattern, time and level would be part of each line and the exact comparisons would
    // fail.
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
    logger_ = velk_lib::log::get("velk_lib::vpn::parser");
    logger_->sinks().push_back(sink_);
  }
  // Takes out this test's sink alone, matched by pointer, and leaves the logger's other sinks.
  // Without it the logger would go on holding the buffer and writing to it after the test.
  void TearDown() override { std::erase(logger_->sinks(), sink_); }

  // Copies what the buffer holds, oldest first, so back() is the newest message.
  std::vector<std::string> lines() { return sink_->last_formatted(); }

  // Owned together with the logger while attached; the test keeps its own pointer to read from the
  // sink and to find it again for removal.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(ParseConfig, PicksTheFormAndLogsIt) {
  // The blanks in front are part of the test: the form is chosen by the first character that is
  // not white space, yet the log counts the whole text. Here that is 4 bytes of blanks, as the
  // no-break space takes two, plus 26 of link, so 30.
  const std::string link = " \t\u00a0ss://m:p@198.51.100.7:8388";
  const std::string json = "\n {\"server\":\"s\",\"port\":1,\"method\":\"m\",\"password\":\"p\"}";
  const std::string ini = wg("", "");
  const struct {
    std::string text;
    // Position in the result variant: 0 is the WireGuard record and 1 the Shadowsocks one. Links
    // and JSON share 1, so the log line is what tells these two apart.
    std::size_t variant;
    std::string log;
  } cases[] = {
      {link, 1, "VPN: parsing Shadowsocks config (ss:// URI, " + std::to_string(link.size()) + " bytes)"},
      {json, 1, "VPN: parsing Shadowsocks config (JSON, " + std::to_string(json.size()) + " bytes)"},
      {ini, 0, "VPN: parsing WireGuard config (INI, " + std::to_string(ini.size()) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parser::parse_config(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->index(), c.variant);
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(), c.log);
  }
  EXPECT_EQ(std::get<vpn::SsConfig>(*parser::parse_config(link)).server, "198.51.100.7");
}

TEST_F(ParseConfig, EverythingElseIsReadAsWireGuard) {
  for (const std::string text : {"", "   \n", "SS://m:p@host:8388", "ss:/", "[]{}"}) {
    SCOPED_TRACE(text);
    auto r = parser::parse_config(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "[Interface] PrivateKey missing");
  }
  // A "{" behind any white space chooses JSON, and the JSON reader then sees
  // the whole text: a blank that JSON does not know is its fault.
  auto behind_blank = parser::parse_config("\u00a0{\"server\":\"s\"}");
  ASSERT_FALSE(behind_blank);
  EXPECT_TRUE(behind_blank.error().starts_with("shadowsocks json: ")) << behind_blank.error();
  // The log line comes before the parse, whatever its outcome.
  (void)parser::parse_config("garbage");
  EXPECT_EQ(lines().back(), "VPN: parsing WireGuard config (INI, 7 bytes)");
  // Errors of the chosen form come back unchanged.
  EXPECT_EQ(parser::parse_config("ss://m:p@host:1/?plugin=v2ray").error(),
            "Shadowsocks plugin configs are not supported yet");
  EXPECT_EQ(parser::parse_config("{\"server\":\"\",\"port\":1,\"method\":\"m\",\"password\":\"p\"}").error(),
            "shadowsocks: empty server");
}

} // namespace

namespace {

// ---- mutated inputs --------------------------------------------------------

// Byte-level mutations of valid texts: whatever comes in, each reader ends
// with a record or one of its own error texts, never a crash or a stray text.
TEST(ParserMutations, EveryOutcomeIsARecordOrAKnownError) {
  // Messages without variable parts, compared whole. A new or reworded error in the parser has to
  // be entered here or among the prefixes, or this test fails on the first mutation that produces
  // it.
  const std::vector<std::string_view> fixed = {
      "not an ss:// uri",
      "Shadowsocks plugin configs are not supported yet",
      "ss uri: userinfo not valid UTF-8",
      "ss uri: userinfo missing 'method:password'",
      "ss uri: body is not valid base64",
      "ss uri: body not valid UTF-8",
      "ss uri: legacy body missing '@'",
      "ss uri: legacy creds missing 'method:password'",
      "ss uri: missing host:port",
      "ss uri: empty host",
      "shadowsocks: empty server",
      "[Interface] PrivateKey missing",
      "[Peer] PublicKey missing",
      "[Peer] Endpoint missing",
  };
  // Messages that continue with a piece of the input or another component's wording, so just their
  // start can be checked.
  const std::vector<std::string_view> prefixes = {
      "ss uri: bad port '", "shadowsocks json: ", "endpoint: resolve ", "endpoint: no address for "};
  // Works on the error text alone and doesn't ask which reader it came from.
  const auto known = [&](const std::string& error) {
    for (auto f : fixed) {
      if (error == f) return true;
    }
    for (auto p : prefixes) {
      if (error.starts_with(p)) return true;
    }
    return false;
  };
  // One seed for each form: SIP002 link, older link, JSON and INI. The INI seed gets a second
  // [Peer] section with a host name, since the literal endpoint in the full file would never reach
  // the resolver.
  const std::string seeds[] = {
      "ss://" + url_b64("aes-256-gcm:pw") + "@198.51.100.7:8388/?a=1#Home",
      "ss://" + std_b64("aes-128-gcm:p@ss@[2001:db8::1]:8388"),
      R"({"server":"s","port":8388,"method":"m","password":"p","dns":["192.0.2.53"]})",
      std::string(kFull) + "[Peer]\nEndpoint = vpn.example:51820\n",
  };
  // Mostly characters that separate or quote something in one of the forms. The last three bytes
  // aim at UTF-8 handling: c2 a0 is a no-break space when together and broken text when apart, and
  // ff never occurs in UTF-8.
  const char alphabet[] = "[]=#:@/?,{}\" \n\r+-_\xc2\xa0\xff";
  std::mt19937 random(20261221); // fixed: a failure repeats
  // The function object holds its own copy of the names, so one made from a temporary serves all
  // rounds.
  const auto resolver = fake().get();
  for (const auto& seed : seeds) {
    // 3000 rounds on four seeds, each text given to three readers, make 36000 parses.
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // One to four edits: few enough that many texts stay close to valid and get past the first
      // checks. The generator's output is taken with "%" and not through a standard distribution,
      // whose results may differ between libraries and spoil the repeatability.
      const int edits = 1 + static_cast<int>(random() % 4);
      // Erasing can use up the text, and the remainder by text.size() below would then divide by
      // zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
          case 0:
            // The array's size includes the closing NUL of the literal; subtracting one keeps it
            // out of the choice.
            text[at] = alphabet[random() % (sizeof alphabet - 1)];
            break;
          case 1:
            // Removes one to eight bytes. erase() stops at the end of the string, so with 10
            // bytes, position 8 and a count of 5, two go. It works on bytes and may cut a
            // multi-byte character in half.
            text.erase(at, 1 + random() % 8);
            break;
          default:
            // Goes in before an existing byte, so an insertion never lengthens the text at its
            // very end.
            text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
            break;
        }
      }
      // Generic because the three readers return different record types. It reports the input and
      // the error itself and returns a bool; the ASSERT stays outside, where its return ends the
      // whole test at the first unknown error.
      const auto check = [&](const auto& result) {
        if (!result) {
          EXPECT_TRUE(known(result.error())) << "input: " << text << "\nerror: " << result.error();
        }
        return result.has_value() || known(result.error());
      };
      // Each text goes to every reader, not just the one its seed was written for, so the link
      // reader also meets damaged JSON and INI. Any record counts as a pass; its contents are not
      // examined.
      ASSERT_TRUE(check(parser::parse_ss_uri(text)));
      ASSERT_TRUE(check(parser::parse_shadowsocks(text)));
      ASSERT_TRUE(check(parser::parse(text, resolver)));
    }
  }
}

} // namespace
