// Message bodies (both directions), their debug form, and the socket path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "vpn/ipc.hpp"

namespace ipc = velk_lib::vpn::ipc;
namespace vpn = velk_lib::vpn;

namespace {

// A configuration with its list fields filled and an IPv6 endpoint, whose text form needs
// brackets. It serves the round trip and is also a seed for the mutations at the end.
vpn::VpnConfig sample_wireguard() {
  vpn::WgConfig wg;
  wg.private_key = "cHJpdmF0ZQ==";
  wg.addresses = {"10.0.0.2/32"};
  wg.dns = {*velk_lib::net::parse_ip("192.0.2.53")};
  wg.mtu = 1420;
  wg.peer.public_key = "cHVibGlj";
  wg.peer.endpoint = *velk_lib::net::parse_socket_address("[2001:db8::1]:51820");
  wg.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  return wg;
}

// Differs from the default policy in every part: the default action is bypass instead of tunnel,
// and both lists have an entry. The net rule's action is the opposite of the default action, so
// mixing up the two would show.
vpn::SplitPolicy sample_policy() {
  return {vpn::SplitAction::Bypass,
          {{"10.0.0.0/8", vpn::SplitAction::Tunnel}},
          {{"/usr/bin/curl", vpn::SplitAction::Bypass}}};
}

// Each request is written, compared with its literal body where one is given, read back and
// written again.
TEST(IpcMessages, EveryRequestIsWrittenKindFirstAndReadBack) {
  const struct {
    ipc::Request request;
    std::string body; // empty: only checked by the round trip
  } cases[] = {
      {ipc::request::Connect{sample_wireguard()}, ""},
      {ipc::request::Disconnect{}, R"({"kind":"disconnect"})"},
      {ipc::request::Status{}, R"({"kind":"status"})"},
      {ipc::request::Ping{}, R"({"kind":"ping"})"},
      {ipc::request::SetKillSwitch{true}, R"({"kind":"set_kill_switch","enabled":true})"},
      {ipc::request::SetSplitPolicy{sample_policy()},
       R"({"kind":"set_split_policy","policy":{"defaultAction":"bypass","nets":[{"value":"10.0.0.0/8","action":"tunnel"}],"apps":[{"id":"/usr/bin/curl","action":"bypass"}]}})"},
      {ipc::request::GetSplitPolicy{}, R"({"kind":"get_split_policy"})"},
      {ipc::request::SetConnectTimeout{60}, R"({"kind":"set_connect_timeout","secs":60})"},
  };
  for (const auto& c : cases) {
    const std::string body = ipc::to_json_text(c.request);
    SCOPED_TRACE(body);
    // The expected start is built from ipc::kind(), so the name it returns and the name in the
    // body cannot drift apart.
    EXPECT_TRUE(body.starts_with(R"({"kind":")" + std::string(ipc::kind(c.request)) + "\""));
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    auto back = ipc::request_from_json_text(body);
    ASSERT_TRUE(back) << back.error();
    // The index shows that the same message type came back. Comparing the second body with the
    // first then covers the fields that are written, with no need for an equality operator on the
    // messages.
    EXPECT_EQ(back->index(), c.request.index());
    EXPECT_EQ(ipc::to_json_text(*back), body);
  }
  // Pins how the configuration is wrapped: its type name is the single key of an object, and the
  // fields sit inside that.
  const std::string connect = ipc::to_json_text(ipc::request::Connect{sample_wireguard()});
  EXPECT_TRUE(connect.starts_with(R"({"kind":"connect","config":{"Wireguard":{"private_key":)"));
}

// The status body pins the unset fields too: an absent error is written as null and the untouched
// counter as 0, not left out. Its members are in camel case, while the kind names use underscores.
TEST(IpcMessages, EveryResponseIsWrittenKindFirstAndReadBack) {
  vpn::VpnStatus status;
  status.state = vpn::VpnState::Connected;
  status.bytes_rx = 7;
  status.connected_since_ms = 1700000000000;
  const struct {
    ipc::Response response;
    std::string body;
  } cases[] = {
      {ipc::response::Ok{}, R"({"kind":"ok"})"},
      {ipc::response::Err{"Already connected"}, R"({"kind":"err","message":"Already connected"})"},
      {ipc::response::Status{status},
       R"({"kind":"status","status":{"state":"connected","bytesRx":7,"bytesTx":0,"connectedSinceMs":1700000000000,"error":null,"killSwitch":false}})"},
      {ipc::response::Pong{}, R"({"kind":"pong"})"},
      {ipc::response::SplitPolicy{vpn::default_split_policy()},
       R"({"kind":"split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[]}})"},
  };
  for (const auto& c : cases) {
    const std::string body = ipc::to_json_text(c.response);
    SCOPED_TRACE(body);
    EXPECT_EQ(body, c.body);
    auto back = ipc::response_from_json_text(body);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), c.response.index());
    EXPECT_EQ(ipc::to_json_text(*back), body);
  }
}

// A reader cannot count on seeing the kind first, so the members have to be kept until it is
// known. Rewriting the message shows what was understood: the unknown members are gone, the order
// is the writer's own, and an empty policy has been filled with the defaults.
TEST(IpcMessages, KindMayStandAnywhereAndOtherMembersAreIgnored) {
  const struct {
    std::string body;
    std::string rewritten; // the message as we would write it
  } requests[] = {
      {R"({"status":{"x":1},"kind":"ping"})", R"({"kind":"ping"})"},
      {R"({"enabled":false,"kind":"set_kill_switch"})", R"({"kind":"set_kill_switch","enabled":false})"},
      {R"({"secs":5,"other":"x","kind":"set_connect_timeout"})",
       R"({"kind":"set_connect_timeout","secs":5})"},
      {R"({"policy":{},"kind":"set_split_policy"})",
       R"({"kind":"set_split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[]}})"},
      {R"({"config":{"OpenConnect":{"port":"443","server":"gw","password":"p","username":"u"}},"kind":"connect"})",
       R"({"kind":"connect","config":{"OpenConnect":{"server":"gw","port":"443","username":"u","password":"p"}}})"},
      {R"({"enabled":"yes","kind":"disconnect"})", R"({"kind":"disconnect"})"},
      {" \n{\"kind\":\"status\"}\r\n", R"({"kind":"status"})"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.body);
    auto read = ipc::request_from_json_text(c.body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(ipc::to_json_text(*read), c.rewritten);
  }
  auto err = ipc::response_from_json_text(R"({"message":"boom","extra":[1],"kind":"err"})");
  ASSERT_TRUE(err) << err.error();
  EXPECT_EQ(std::get<ipc::response::Err>(*err).message, "boom");
  // The member "message" has the wrong type for an error reply, but a pong has no such member, so
  // its value is not checked.
  auto pong = ipc::response_from_json_text(R"({"message":7,"kind":"pong"})");
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_TRUE(std::holds_alternative<ipc::response::Pong>(*pong));
}

// Covers broken JSON, a missing, unknown, repeated or non-string kind, and members that are
// missing or of the wrong type. Kind names are case-sensitive, so "Ping" is refused.
TEST(IpcMessages, InvalidBodiesAreRefusedWithTheReason) {
  const struct {
    std::string body;
    std::string mentions; // a word the reason must hold
  } requests[] = {
      {"", ""},
      {"{\"kind\":\"ping\"}x", ""},
      {R"({"kind":"ping"} {"kind":"ping"})", ""},
      {R"([{"kind":"ping"}])", "array"},
      {R"({"kinds":"ping"})", "kind"},
      {R"({"kind":"reboot"})", "reboot"},
      {R"({"kind":"Ping"})", "ping"},
      {R"({"kind":7})", "kind"},
      {R"({"kind":"ping","kind":"status"})", "kind"},
      {R"({"kind":"set_kill_switch"})", "enabled"},
      {R"({"kind":"set_kill_switch","enabled":"true"})", "enabled"},
      {R"({"kind":"set_kill_switch","enabled":null})", "enabled"},
      {R"({"kind":"set_connect_timeout"})", "secs"},
      {R"({"kind":"set_connect_timeout","secs":-1})", "secs"},
      {R"({"kind":"set_connect_timeout","secs":1.5})", "secs"},
      {R"({"kind":"set_connect_timeout","secs":1e2})", "secs"},
      {R"({"kind":"set_connect_timeout","secs":"60"})", "secs"},
      {R"({"kind":"set_connect_timeout","secs":18446744073709551616})", "secs"},
      {R"({"kind":"connect"})", "config"},
      {R"({"kind":"connect","config":"OpenVpn"})", ""},
      {R"({"kind":"connect","config":{"openvpn":{}}})", ""},
      {R"({"kind":"set_split_policy","policy":{"nets":null}})", "nets"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.body);
    auto read = ipc::request_from_json_text(c.body);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
    // The reason is only searched for one word, which leaves its wording free. Where no word is
    // given, a reason that is not empty is enough.
    if (!c.mentions.empty()) {
      EXPECT_NE(read.error().find(c.mentions), std::string::npos) << read.error();
    }
  }
  // The largest 64-bit value is still a valid timeout (the service clamps it).
  auto max = ipc::request_from_json_text(R"({"kind":"set_connect_timeout","secs":18446744073709551615})");
  // This value is 2^64 - 1; the table above refuses the number one higher. It also refuses 1e2,
  // although that equals 100: the seconds must be written as a plain integer.
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(std::get<ipc::request::SetConnectTimeout>(*max).secs, UINT64_MAX);

  // Replies have their own set of kinds, so the request kind "connect" is refused here. A status
  // without its counters is an error, unlike an empty split policy, which gets defaults.
  const struct {
    std::string body;
    std::string mentions;
  } responses[] = {
      {R"({"kind":"err"})", "message"},
      {R"({"kind":"err","message":null})", "message"},
      {R"({"kind":"status"})", "status"},
      {R"({"kind":"status","status":{"state":"connected"}})", "bytesRx"},
      {R"({"kind":"split_policy"})", "policy"},
      {R"({"kind":"connect"})", "connect"},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.body);
    auto read = ipc::response_from_json_text(c.body);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.mentions), std::string::npos) << read.error();
  }
}

// The backticks are part of the search because some names contain others: "connect" alone would
// also be found in "disconnect" and "set_connect_timeout".
TEST(IpcMessages, UnknownKindErrorListsTheKnownOnes) {
  auto read = ipc::request_from_json_text(R"({"kind":"reboot"})");
  ASSERT_FALSE(read);
  for (const char* known : {"connect", "disconnect", "status", "ping", "set_kill_switch", "set_split_policy",
                            "get_split_policy", "set_connect_timeout"}) {
    EXPECT_NE(read.error().find(std::string("`") + known + "`"), std::string::npos) << read.error();
  }
}

TEST(IpcMessages, ResponseDebugForms) {
  vpn::VpnStatus idle;
  vpn::VpnStatus failed;
  // Sets every field away from its default, so together with the idle status each optional value
  // is printed both absent and present.
  failed.state = vpn::VpnState::Error;
  failed.bytes_rx = 10;
  failed.bytes_tx = 20;
  failed.connected_since_ms = 5;
  failed.error = "said \"no\"\n";
  failed.kill_switch = true;
  const struct {
    ipc::Response response;
    std::string debug;
  } cases[] = {
      {ipc::response::Ok{}, "Ok"},
      {ipc::response::Pong{}, "Pong"},
      {ipc::response::Err{"Already connected"}, R"(Err { message: "Already connected" })"},
      {ipc::response::Err{"a\\b\"c\td\x01"}, R"(Err { message: "a\\b\"c\td\u{1}" })"},
      {ipc::response::Status{vpn::VpnStatus{.error = "lost\xC2\x85"}},
       R"(Status { status: VpnStatus { state: Disconnected, bytes_rx: 0, bytes_tx: 0, connected_since_ms: None, error: Some("lost\u{85}"), kill_switch: false } })"},
      {ipc::response::Status{idle},
       "Status { status: VpnStatus { state: Disconnected, bytes_rx: 0, bytes_tx: 0, "
       "connected_since_ms: None, error: None, kill_switch: false } }"},
      {ipc::response::Status{failed},
       "Status { status: VpnStatus { state: Error, bytes_rx: 10, bytes_tx: 20, "
       R"(connected_since_ms: Some(5), error: Some("said \"no\"\n"), kill_switch: true } })"},
      {ipc::response::SplitPolicy{vpn::default_split_policy()},
       "SplitPolicy { policy: SplitPolicy { default_action: Tunnel, nets: [], apps: [] } }"},
      {ipc::response::SplitPolicy{sample_policy()},
       "SplitPolicy { policy: SplitPolicy { default_action: Bypass, nets: [SplitRule { value: "
       R"("10.0.0.0/8", action: Tunnel }], apps: [SplitApp { id: "/usr/bin/curl", action: Bypass }] } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::debug_string(c.response), c.debug);
}

// The variable changes between calls within one process, so a path cached at the first call would
// fail here.
TEST(IpcEndpoint, ReadsTheEnvironmentAtEveryCall) {
  const char* name = "VELKVPN_SOCKET_PATH";
  // The variable may be inherited from the shell that started the tests, so the default is checked
  // only after removing it.
  unsetenv(name);
  EXPECT_EQ(ipc::endpoint(), "/var/run/velkvpnd.sock");
  setenv(name, "/tmp/velk test/sock ", 1);
  EXPECT_EQ(ipc::endpoint(), "/tmp/velk test/sock "); // unchanged, not trimmed
  setenv(name, "", 1);
  EXPECT_EQ(ipc::endpoint(), "");
  // The byte 0xFF cannot occur in UTF-8. Such a value is ignored as a whole and the default path
  // is used, rather than a repaired form of it.
  setenv(name, "/tmp/\xff.sock", 1); // not UTF-8
  EXPECT_EQ(ipc::endpoint(), "/var/run/velkvpnd.sock");
  // Also leaves the environment without the variable for tests that run later in this process.
  unsetenv(name);
  EXPECT_EQ(ipc::endpoint(), "/var/run/velkvpnd.sock");
}

} // namespace

namespace {

// Mutated bodies: each is refused with a reason, or read into a message
// whose own body reads back the same.
TEST(IpcMessages, MutatedBodiesAreRefusedOrReadConsistently) {
  const std::string seeds[] = {
      ipc::to_json_text(ipc::request::Connect{sample_wireguard()}),
      ipc::to_json_text(ipc::request::SetSplitPolicy{sample_policy()}),
      R"({"kind":"set_connect_timeout","secs":60})",
  };
  // Mostly characters that mean something in JSON: brackets, quotes, digits, signs and the letters
  // of true, false and null. The backslash makes broken escapes and 0xFF makes invalid UTF-8.
  const char alphabet[] = "{}[]\":,0123456789-.eE tnulfasr\\\xff";
  // A fixed seed makes each run try the same bodies, so a failure can be repeated.
  std::mt19937 random(1102);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 2000; ++round) {
      std::string body = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      // An erase can leave nothing behind. The loop then stops, because the position below is
      // taken modulo the size, which must not be zero.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const std::size_t at = random() % body.size();
        switch (random() % 3) {
          case 0:
            // One is taken off the size to leave out the terminating zero of the array.
            body[at] = alphabet[random() % (sizeof alphabet - 1)];
            break;
          case 1:
            // Removes one to six bytes; near the end of the string, erase stops at the last one.
            body.erase(at, 1 + random() % 6);
            break;
          default:
            body.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
            break;
        }
      }
      auto read = ipc::request_from_json_text(body);
      if (!read) {
        ASSERT_FALSE(read.error().empty()) << body;
        continue;
      }
      const std::string again = ipc::to_json_text(*read);
      auto reread = ipc::request_from_json_text(again);
      // The rewritten text may differ from the mutated body, since ignored members and spacing are
      // gone. What must hold is that it can be read, and that writing it once more changes
      // nothing.
      ASSERT_TRUE(reread) << body << "\n" << again << "\n" << reread.error();
      ASSERT_EQ(ipc::to_json_text(*reread), again) << body;
    }
  }
}

} // namespace
