// vpn_disconnect and its notice: which stored connections get the download
// with connection_type 0, and that the notice's failures stay invisible.
#include "support/log_capture.hpp"
#include "support.hpp"
#include "vpn/desktop/commands.hpp"

namespace cmd = velk_lib::vpn::commands;
using nlohmann::json;
using velk_lib::Outcome;
using velk_test::Reply;
using velk_test::run;

namespace {

// The front records the engine calls that the command makes, while the backend's server records
// the notice. The tests compare the two records to tell what happened locally from what was sent.
class Disconnect : public velk_test::BackendSession {
protected:
  std::shared_ptr<velk_test::RecordingFront> front = std::make_shared<velk_test::RecordingFront>();
};

TEST_F(Disconnect, WhichConnectionsAreNoticed) {
  // There is no last_connected_vpn_type here on purpose: the "type absent" row stores this object
  // as it stands, and the other type rows add the key.
  const json complete = {{"logged_user_name", "ann"},
                         {"logged_user_password", "pw"},
                         {"last_connected_vpn_server_id", 12},
                         {"last_connected_ip_id", 34}};
  // Works on a copy of complete, so no row sees another row's changes. A null in changes removes
  // the key and does not store a null: {"last_connected_ip_id", nullptr} yields a store without
  // that member.
  auto with = [&](json changes) {
    json store = complete;
    for (auto& [key, value] : changes.items()) {
      if (value.is_null())
        store.erase(key);
      else
        store[key] = value;
    }
    return store;
  };
  // Types 1 and 6 share the OpenVPN path, and a type that is absent, unknown or not an integer
  // falls to the WireGuard path. The ids get no such fallback: 12.0 counts as a fraction because
  // JSON keeps it as a floating-point number, and then nothing is sent.
  const struct {
    const char* what;
    json store;
    std::string path; // empty: no notice
  } rows[] = {
      {"OpenVPN UDP", with({{"last_connected_vpn_type", 1}}), "/v1/app/openvpn-user-con-download"},
      {"OpenVPN TCP", with({{"last_connected_vpn_type", 6}}), "/v1/app/openvpn-user-con-download"},
      {"Shadowsocks", with({{"last_connected_vpn_type", 4}}), "/v1/app/shadowsocks-user-con-download"},
      {"WireGuard", with({{"last_connected_vpn_type", 5}}), "/v1/app/wireguard-user-con-download"},
      {"type absent", complete, "/v1/app/wireguard-user-con-download"},
      {"type unknown", with({{"last_connected_vpn_type", -7}}), "/v1/app/wireguard-user-con-download"},
      {"type a fraction", with({{"last_connected_vpn_type", 1.5}}), "/v1/app/wireguard-user-con-download"},
      {"OpenConnect", with({{"last_connected_vpn_type", 2}}), ""},
      {"no server id", with({{"last_connected_vpn_server_id", nullptr}}), ""},
      {"server id a fraction", with({{"last_connected_vpn_server_id", 12.0}}), ""},
      {"no ip id", with({{"last_connected_ip_id", nullptr}}), ""},
      {"ip id a text", with({{"last_connected_ip_id", "34"}}), ""},
      {"no user name", with({{"logged_user_name", nullptr}}), ""},
      {"no password", with({{"logged_user_password", nullptr}}), ""},
      {"nothing stored", json::object(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    json store = r.store;
    // The base address is known only at run time, so it can't stand in the table. It goes into the
    // local copy, which is also what the store must still equal at the end of the row.
    store["temp-base-url"] = backend->base();
    ASSERT_TRUE(velk_lib::secure_store::write_store(store));
    // The server keeps its requests across rows, so each row is judged by the growth of the record
    // and not by its size.
    const std::size_t before = backend->server.requests().size();
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    // The private io_context of run() ends only after the detached notice.
    EXPECT_EQ(run(cmd::vpn_disconnect(front)), Outcome(nullptr));
    auto requests = backend->server.requests();
    if (r.path.empty()) {
      EXPECT_EQ(requests.size(), before);
    } else {
      // This has to be an ASSERT: with no request recorded, back() below would be called on an
      // empty vector.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, r.path);
      // The body is compared as text, so it fixes the member order (alphabetical, as
      // nlohmann::json sorts its keys) and that both ids go out as numbers, not strings.
      EXPECT_EQ(requests.back().body,
                R"({"connection_type":0,"ipId":34,"password":"pw","username":"ann","vpnServerId":12})");
    }
    // Checked in every row, in both directions: type 2 must log this line, and a row that sends
    // nothing because an id or a login value is missing must not.
    EXPECT_EQ(log.has("VPN(occ): disconnect \u2014 no endpoint to notify"),
              std::string(r.what) == "OpenConnect")
        << log.text();
    EXPECT_EQ(velk_lib::secure_store::read_store(), store) << "the command writes nothing";
  }
}

TEST_F(Disconnect, EveryDisconnectSendsItsNotice) {
  put({{"logged_user_name", "ann"},
       {"logged_user_password", "pw"},
       {"last_connected_vpn_server_id", 12},
       {"last_connected_ip_id", 34},
       {"last_connected_vpn_type", 1},
       {"temp-base-url", backend->base()}});
  // Nothing in the store changes between the two calls, yet both must send. A guard that remembers
  // the last notice and drops a repeated one would break the count of 2.
  EXPECT_EQ(run(cmd::vpn_disconnect(front)), Outcome(nullptr));
  EXPECT_EQ(run(cmd::vpn_disconnect(front)), Outcome(nullptr));
  EXPECT_EQ(backend->server.requests().size(), 2u);
  EXPECT_EQ(front->calls(), (std::vector<std::string>{"disconnect", "disconnect"}));
}

TEST_F(Disconnect, FailingFrontIsTheErrorAndNothingIsSent) {
  put({{"logged_user_name", "ann"},
       {"logged_user_password", "pw"},
       {"last_connected_vpn_server_id", 12},
       {"last_connected_ip_id", 34},
       {"temp-base-url", backend->base()}});
  // The stored data is enough for a notice to the WireGuard path, so the empty request list below
  // shows that the front's failure ended the command before the notice. The front's text comes
  // back unchanged.
  front->fail_disconnect = "daemon rpc timeout";
  EXPECT_EQ(run(cmd::vpn_disconnect(front)), Outcome(std::unexpected(std::string("daemon rpc timeout"))));
  EXPECT_TRUE(backend->server.requests().empty());
}

TEST_F(Disconnect, NoticeFailuresAreInvisible) {
  put({{"logged_user_name", "ann"},
       {"logged_user_password", "pw"},
       {"last_connected_vpn_server_id", 12},
       {"last_connected_ip_id", 34}});
  const std::string refusing = backend->base();
  // No connection type is stored in this test, so the notice takes the WireGuard path, and that is
  // the path given the failing reply.
  backend->server.on("/v1/app/wireguard-user-con-download", Reply{500, R"({"code":500,"message":"down"})"});
  for (const std::string& base :
       {refusing, std::string("https://localhost:") + velk_test::dead_base().substr(17),
        backend->base() + "not-json/"}) {
    // put changes only the key it is given. The login and ids from the first put stay in the
    // store, otherwise the later rounds would have nothing to send.
    put({{"temp-base-url", base}});
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    EXPECT_EQ(run(cmd::vpn_disconnect(front)), Outcome(nullptr)) << base;
    // An empty capture with debug lines included means that the failure leaves no trace in this
    // target at any level, not just no warning.
    EXPECT_EQ(log.text(), "");
  }
  // Of the three rounds, the first and the last reach this server. The https one counts nothing
  // here, so 2 also proves that the notices were really tried.
  EXPECT_EQ(backend->server.requests().size(), 2u);
}

} // namespace
