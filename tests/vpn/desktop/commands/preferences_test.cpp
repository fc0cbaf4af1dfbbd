// The preference and status commands against a recording engine front and a
// real store: clamping, what each kind of stored value reads as, the order
// "front first, store second", and overlapping set commands.
#include <thread>

#include "support.hpp"
#include "support/log_capture.hpp"
#include "vpn/desktop/commands.hpp"

namespace cmd = velk_lib::vpn::commands;
namespace vpn = velk_lib::vpn;
using nlohmann::json;
using velk_test::run;

namespace {

// The front stands in for the engine and records each call as text with its argument, so one
// string comparison checks both which command arrived and with what value.
class Preferences : public velk_test::StoreSession {
protected:
  std::shared_ptr<velk_test::RecordingFront> front = std::make_shared<velk_test::RecordingFront>();
};

TEST_F(Preferences, SetConnectTimeoutClamps) {
  // The range in force is 10 to 300 seconds, both ends included: 5 becomes 10 and 1000 becomes
  // 300. UINT64_MAX guards the order of the steps: turned into a signed number before the clamp it
  // would be -1 and come out as 10, not 300.
  const struct {
    std::uint64_t secs, in_force;
  } rows[] = {{5, 10}, {0, 10}, {10, 10}, {45, 45}, {300, 300}, {1000, 300}, {UINT64_MAX, 300}};
  for (const auto& r : rows) {
    velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
    auto out = run(cmd::vpn_set_connect_timeout(front, r.secs));
    ASSERT_TRUE(out) << out.error();
    // The clamped number, not the requested one, must show up in all four places: the reply, the
    // front's call, the store and the log line.
    EXPECT_EQ(*out, json(r.in_force)) << r.secs;
    EXPECT_EQ(front->calls().back(), "set_connect_timeout " + std::to_string(r.in_force));
    EXPECT_EQ(stored()["connect_timeout_secs"], json(r.in_force));
    EXPECT_TRUE(log.has("VPN: connect timeout set to " + std::to_string(r.in_force) + "s")) << log.text();
  }
}

TEST_F(Preferences, StoredValuesOfEveryKind) {
  // One stored value is written under all three keys at once, so each row checks three readers
  // against the same input. A value that suits one reader is of the wrong kind for the others, and
  // those must then answer their defaults.
  struct Row {
    const char* what;
    json stored;        // under the key; null row: key absent
    json timeout;       // vpn_get_connect_timeout
    bool kill_switch;   // kill_switch_pref
    std::string policy; // vpn_get_split_policy, as the page receives it
  };
  const std::string tunnel = R"({"defaultAction":"tunnel","nets":[],"apps":[]})";
  // A value of the wrong kind and one out of range differ: 5 is a usable number and is clamped to
  // 10, while -3, 45.5 and "120" are not usable and give the default 60. Only the boolean true
  // turns the kill switch on; "true" and 1 do not. In a policy an unknown member is ignored, but
  // an unknown action or a rule without value discards the whole policy, not just that part.
  const std::vector<Row> rows = {
      {"absent", nullptr, 60, false, tunnel},
      {"small number", 5, 10, false, tunnel},
      {"number", 45, 45, false, tunnel},
      {"large number", 1000, 300, false, tunnel},
      {"negative", -3, 60, false, tunnel},
      {"fraction", 45.5, 60, false, tunnel},
      {"text", "120", 60, false, tunnel},
      {"text true", "true", 60, false, tunnel},
      {"boolean true", true, 60, true, tunnel},
      {"boolean false", false, 60, false, tunnel},
      {"number one", 1, 10, false, tunnel},
      {"policy bypass only", json{{"defaultAction", "bypass"}}, 60, false,
       R"({"defaultAction":"bypass","nets":[],"apps":[]})"},
      {"policy with rules and unknown member",
       json::parse(
           R"({"apps":[{"id":"/usr/bin/x","action":"bypass"}],"nets":[{"value":"10.0.0.0/8","action":"bypass"}],"extra":1})"),
       60, false,
       R"({"defaultAction":"tunnel","nets":[{"value":"10.0.0.0/8","action":"bypass"}],"apps":[{"id":"/usr/bin/x","action":"bypass"}]})"},
      {"policy with an unknown action", json{{"defaultAction", "drop"}}, 60, false, tunnel},
      {"policy rule without value", json::parse(R"({"nets":[{"action":"bypass"}]})"), 60, false, tunnel},
      {"null", json(nullptr), 60, false, tunnel},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from an empty store, so that the keys of the row before can't answer for the
    // "absent" row.
    ASSERT_TRUE(velk_lib::secure_store::write_store(json::object()));
    // The name decides here because the "absent" and "null" rows both hold a JSON null. The first
    // leaves the keys out, the second stores them with the value null, and both must read as the
    // defaults.
    if (std::string(r.what) != "absent") {
      put({{"connect_timeout_secs", r.stored},
           {"kill_switch_enabled", r.stored},
           {"split_policy", r.stored}});
    }
    EXPECT_EQ(run(cmd::vpn_get_connect_timeout()), velk_lib::Outcome(r.timeout));
    EXPECT_EQ(cmd::kill_switch_pref(), r.kill_switch);
    auto policy = run(cmd::vpn_get_split_policy());
    ASSERT_TRUE(policy);
    // Comparing the dumped text makes the member order count. In the row with rules the input has
    // apps before nets, and the answer must have nets before apps.
    EXPECT_EQ(policy->dump(), r.policy) << "members in declared order";
  }
  EXPECT_TRUE(front->calls().empty()) << "the get commands never ask the front";
}

TEST_F(Preferences, WithoutAStoreKeyTheGetCommandsAnswerDefaults) {
  // Both values differ from the defaults, so an answer of 45 or true after the key is cleared
  // would show that a stored or remembered value was still used.
  put({{"connect_timeout_secs", 45}, {"kill_switch_enabled", true}});
  velk_lib::secure_store::clear_master_key();
  EXPECT_EQ(run(cmd::vpn_get_connect_timeout()), velk_lib::Outcome(json(60)));
  EXPECT_FALSE(cmd::kill_switch_pref());
  EXPECT_EQ(cmd::split_policy_pref().default_action, vpn::SplitAction::Tunnel);
}

TEST_F(Preferences, SetCommandsStoreTheirKeyAndLog) {
  // A key that belongs to none of the commands. It must survive both writes, which holds only if a
  // set command changes its own member of the store and does not replace the whole object.
  put({{"other", "kept"}});
  velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
  vpn::SplitPolicy policy;
  policy.default_action = vpn::SplitAction::Bypass;
  policy.nets = {{"10.0.0.0/8", vpn::SplitAction::Tunnel}, {"example.com", vpn::SplitAction::Tunnel}};
  policy.apps = {{"/usr/bin/firefox", vpn::SplitAction::Tunnel}};
  EXPECT_EQ(run(cmd::vpn_set_split_policy(front, policy)), velk_lib::Outcome(nullptr));
  EXPECT_EQ(run(cmd::vpn_set_kill_switch(front, true)), velk_lib::Outcome(nullptr));

  EXPECT_EQ(front->calls(), (std::vector<std::string>{"set_split_policy " + vpn::to_json_text(policy),
                                                      "set_kill_switch true"}));
  const json store = stored();
  EXPECT_EQ(store["other"], "kept");
  EXPECT_EQ(store["kill_switch_enabled"], true);
  EXPECT_EQ(store["split_policy"], vpn::to_json_value(policy));
  EXPECT_TRUE(log.has("VPN(split): policy set \u2014 default=Bypass nets=2 apps=1")) << log.text();
  EXPECT_TRUE(log.has("VPN(ks): kill switch preference set to true")) << log.text();

  // The stored policy is what the get command answers, whatever the front holds since.
  vpn::SplitPolicy other;
  // Goes to the front directly and not through the command, so the store is not touched. Front and
  // store now hold different policies, and the answer below shows which of them the get command
  // reads.
  auto pushed = run(front->set_split_policy(other));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(run(cmd::vpn_get_split_policy()), velk_lib::Outcome(vpn::to_ordered_json(policy)));
}

TEST_F(Preferences, FailingFrontStoresNothingAndLogsNothing) {
  // Each command gets an error text of its own, so a mixed-up or reworded message would be
  // noticed. The front is asked before the store is written, which is why a refusal leaves the
  // store as it was.
  front->fail_timeout = "daemon rpc timeout";
  front->fail_split = "daemon connect: No such file or directory (os error 2)";
  front->fail_kill_switch = "kill switch: could not engage firewall (need privileges)";
  velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
  EXPECT_EQ(run(cmd::vpn_set_connect_timeout(front, 90)),
            velk_lib::Outcome(std::unexpected(front->fail_timeout)));
  EXPECT_EQ(run(cmd::vpn_set_split_policy(front, vpn::SplitPolicy{})),
            velk_lib::Outcome(std::unexpected(front->fail_split)));
  EXPECT_EQ(run(cmd::vpn_set_kill_switch(front, true)),
            velk_lib::Outcome(std::unexpected(front->fail_kill_switch)));
  // The session starts with an empty store, so an empty object here means that none of the three
  // commands wrote its key.
  EXPECT_EQ(stored(), json::object());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Preferences, FailingStoreWriteLeavesTheValueInTheFront) {
  // Without the key the store refuses the write, but the front has no failure set and accepts the
  // value first. The command then reports the store's error.
  velk_lib::secure_store::clear_master_key();
  velk_test::LogCapture log({"velk_lib::vpn::commands"}, {.with_target = true, .debug = true});
  const velk_lib::Outcome refused = std::unexpected(std::string("secure store not initialized"));
  EXPECT_EQ(run(cmd::vpn_set_kill_switch(front, true)), refused);
  EXPECT_EQ(run(cmd::vpn_set_connect_timeout(front, 5)), refused);
  EXPECT_EQ(run(cmd::vpn_set_split_policy(front, vpn::SplitPolicy{})), refused);
  // Exactly three calls, one for each command: after the failed write no command calls the front
  // again to put the old value back, so the front keeps a value that the store doesn't have.
  EXPECT_EQ(front->calls().size(), 3u);
  EXPECT_EQ(front->calls()[0], "set_kill_switch true");
  // The clamp from 5 to 10 comes before the front is called, so the engine never sees the raw
  // number even when the command fails later.
  EXPECT_EQ(front->calls()[1], "set_connect_timeout 10");
  // The success line belongs after the store write. If it were logged once the front had accepted,
  // it would appear here.
  EXPECT_EQ(log.text(), "");
}

// Each round runs the three set commands at once on threads of their own;
// an unlocked read-change-write would lose one key now and then.
TEST_F(Preferences, OverlappingSetCommandsKeepEveryChange) {
  // All three values change from one round to the next: the switch alternates, the timeout runs
  // from 10 to 34, inside the clamp range, and the net carries the round number. A lost write
  // therefore leaves the value of the round before, which can't equal the expected one.
  for (int round = 0; round < 25; ++round) {
    const bool enabled = round % 2 == 0;
    const std::uint64_t secs = 10 + static_cast<std::uint64_t>(round);
    vpn::SplitPolicy policy;
    policy.nets = {{"10.0.0." + std::to_string(round), vpn::SplitAction::Bypass}};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { EXPECT_TRUE(run(cmd::vpn_set_kill_switch(front, enabled))); });
    threads.emplace_back([&] { EXPECT_TRUE(run(cmd::vpn_set_connect_timeout(front, secs))); });
    threads.emplace_back([&] { EXPECT_TRUE(run(cmd::vpn_set_split_policy(front, policy))); });
    // The threads hold references to this round's locals, so they must end before the round does.
    // Joining before the ASSERT lines matters too: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    for (auto& t : threads) t.join();
    const json store = stored();
    ASSERT_EQ(store["kill_switch_enabled"], enabled) << round;
    ASSERT_EQ(store["connect_timeout_secs"], secs) << round;
    ASSERT_EQ(store["split_policy"], vpn::to_json_value(policy)) << round;
  }
}

TEST_F(Preferences, StatusAnswersTheRecordInDeclaredOrder) {
  front->status_reply.state = vpn::VpnState::Error;
  front->status_reply.error = "daemon connect: Connection refused (os error 111)";
  auto out = run(cmd::vpn_status(front));
  ASSERT_TRUE(out);
  // Text comparison again fixes the member order, and a start time that is not set must appear as
  // null, not be left out. The second raw string needs the J delimiter because the error text ends
  // in a parenthesis followed by a quote, which would close a plain raw string.
  EXPECT_EQ(out->dump(),
            R"({"state":"error","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,)"
            R"J("error":"daemon connect: Connection refused (os error 111)","killSwitch":false})J");
}

} // namespace
