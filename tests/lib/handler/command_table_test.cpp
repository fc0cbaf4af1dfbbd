// The command handler and its table: names, argument reading and its error
// texts, where each command runs, and tasks that overlap, against a fake
// engine front.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/platform/autostart.hpp"
#include "lib/command_bodies.hpp"
#include "lib/handler/command_handler.hpp"
#include "lib/platform/icon_lookup.hpp"
#include "lib/handler/runtime.hpp"
#include "vpn/vpn_backend.hpp"

namespace velk_lib {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One reply, waited for with a bound.
struct ReplyBox {
  // A promise takes one value and its future hands it out once, so a box serves a single request.
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  // Written before the promise is set, so a test may read it without a lock once the future is
  // ready, but not earlier.
  std::thread::id thread;
  // The returned callback points to this box, so the box must stay alive and at the same address
  // until the reply has come.
  CommandReply reply() {
    return [this](Outcome o) {
      thread = std::this_thread::get_id();
      promise.set_value(std::move(o));
    };
  }
  Outcome get() {
    // An overdue reply becomes an ordinary error text, so the test fails on its comparison instead
    // of hanging.
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected("no reply in 10 s");
    return future.get();
  }
};

// Engine front whose connect waits until the test releases it.
class FakeEngine final : public vpn::VpnBackend {
public:
  // The gate's expiry is the latest time its clock can hold, so a wait on it ends through
  // release() and not by running out.
  explicit FakeEngine(boost::asio::any_io_executor ex) : gate_(ex) {
    gate_.expires_at(decltype(gate_)::time_point::max());
  }
  // Marks the engine as connecting, then suspends at the gate without holding a thread. Cancelling
  // the timer ends the wait with an error code. redirect_error puts that code in ec; plain
  // use_awaitable would throw it into this coroutine and turn a release into a failed connect.
  // connects_done is set after the gate, so it tells a waiting connect from a finished one.
  Task<Result> connect(vpn::VpnConfig) override {
    connecting = true;
    boost::system::error_code ec;
    co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    connects_done = true;
    co_return Result{};
  }
  Task<Result> disconnect() override { co_return Result{}; }
  // Does not touch the gate, so it can answer while connect() is suspended. Nothing resets
  // connecting, so the state stays Connecting after the release as well.
  Task<vpn::VpnStatus> status() override {
    ++status_calls;
    vpn::VpnStatus s;
    s.state = connecting ? vpn::VpnState::Connecting : vpn::VpnState::Disconnected;
    co_return s;
  }
  Task<Result> set_kill_switch(bool) override { co_return Result{}; }
  Task<Result> set_split_policy(vpn::SplitPolicy) override { co_return Result{}; }
  Task<vpn::SplitPolicy> get_split_policy() override { co_return vpn::default_split_policy(); }
  Task<Result> set_connect_timeout(std::chrono::seconds) override { co_return Result{}; }
  Task<std::chrono::seconds> connect_timeout() override { co_return vpn::kDefaultConnectTimeout; }

  // cancel() ends waits that are already pending and has no effect on later ones, so a connect
  // must have reached the gate before this is called.
  void release() { gate_.cancel(); }
  // These are atomic because the runtime's threads write them while the test thread reads them.
  std::atomic<bool> connecting{false};
  std::atomic<bool> connects_done{false};
  std::atomic<int> status_calls{0};

private:
  boost::asio::steady_timer gate_;
};

// Shared setup for the handler tests: a runtime, the fake engine registered in the app state as
// the engine front, and an exit request that is recorded instead of ending the process. Each test
// builds its own handler from app and a set of bodies, so it can replace single bodies without
// affecting other tests.
class CommandTable : public ::testing::Test {
protected:
  CommandTable() {
    app->runtime = std::make_shared<Runtime>(4, 2);
    // The engine's timer needs the runtime's executor, so the runtime has to exist first.
    engine = std::make_shared<FakeEngine>(app->runtime->executor());
    app->state.manage(std::make_shared<vpn::EngineFrontHolder>(engine));
    app->request_exit = [this](int code) { exit_codes.push_back(code); };
  }

  // The program's bodies, with the two VPN commands the concurrency cases
  // need answered by the fake engine through the holder.
  CommandBodies bodies_with_engine() {
    // Starting from the default bodies keeps every other command as it is; the assignments below
    // replace two entries of the map.
    CommandBodies b = default_bodies();
    b.tasks["vpn_status"] = [](CommandContext& ctx, const json&) -> boost::asio::awaitable<Outcome> {
      auto holder = ctx.app.state.get<vpn::EngineFrontHolder>();
      auto status = co_await holder->backend().status();
      co_return vpn::to_json_value(status);
    };
    b.tasks["vpn_connect"] = [](CommandContext& ctx, const json&) -> boost::asio::awaitable<Outcome> {
      auto holder = ctx.app.state.get<vpn::EngineFrontHolder>();
      // The request's arguments are not used. The handler has checked them before this body runs,
      // and the fake engine ignores its configuration.
      vpn::VpnConfig config = vpn::OpenConnectConfig{"gw", "443", "u", "p"};
      auto done = co_await holder->backend().connect(std::move(config));
      if (!done) co_return std::unexpected(done.error());
      co_return nullptr;
    };
    return b;
  }

  // Sends one request and blocks until its reply or the time bound of the box. A name the handler
  // does not take returns "not handled" at once, because waiting for a reply would use up the
  // whole bound.
  Outcome call(const CommandHandler& handler, std::string name, Payload args = json::object()) {
    ReplyBox box;
    if (!handler.handle(CommandRequest{std::move(name), std::move(args)}, box.reply()))
      return std::unexpected("not handled");
    return box.get();
  }

  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<FakeEngine> engine;
  std::vector<int> exit_codes;
};

// The names and their order are compared with the page's list in
// page_contract_test.cpp.
TEST_F(CommandTable, HoldsTheFiveInPlaceCommands) {
  std::vector<std::string> in_place;
  for (const auto& c : command_table())
    if (c.runs == RunsOn::main_thread) in_place.emplace_back(c.name);
  EXPECT_EQ(in_place, (std::vector<std::string>{"quit_app", "current_os", "current_arch", "autostart_set",
                                                "autostart_is_enabled"}));
}

TEST_F(CommandTable, ArgumentKeysAreCamelCase) {
  // Commands without arguments get no entry here. Looking up a name that is absent adds an empty
  // list, so a missing command shows as a failed comparison rather than an exception.
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& c : command_table())
    for (const auto& a : c.args) keys[std::string(c.name)].emplace_back(a.key);
  EXPECT_EQ(keys["sign_up"], (std::vector<std::string>{"username", "password", "confirmPassword"}));
  EXPECT_EQ(keys["reset_password"], (std::vector<std::string>{"username", "password", "confirmPassword"}));
  EXPECT_EQ(keys["verify_otp"], (std::vector<std::string>{"username", "token", "otpContext"}));
  EXPECT_EQ(keys["resend_otp"], (std::vector<std::string>{"username", "otpContext"}));
  EXPECT_EQ(keys["vpn_connect"], (std::vector<std::string>{"vpnServerId", "ipId", "vpnType"}));
  EXPECT_EQ(keys["app_icon"], (std::vector<std::string>{"path", "size"}));
  for (const auto& [name, list] : keys)
    for (const auto& key : list) EXPECT_EQ(key.find('_'), std::string::npos) << name << " " << key;
}

struct ArgCase {
  const char* what;
  const char* command;
  json args;
  const char* expected; // error text, or a prefix ending in "*"
};

TEST_F(CommandTable, ArgumentErrors) {
  // Two numbers lie one step past a limit: 2^63 is one above the largest signed 64-bit value, and
  // 2147483648 is one above 2147483647, the largest signed 32-bit value. The empty object lacks
  // all three vpn_connect keys, and the error names vpnServerId, the first one read. A key in
  // snake case counts as missing, and an array is treated like an object without the key.
  const std::vector<ArgCase> cases = {
      {"missing key",
       "vpn_connect",
       {{"vpn_server_id", 1}, {"ipId", 2}, {"vpnType", 5}},
       "invalid args `vpnServerId` for command `vpn_connect`: command vpn_connect missing "
       "required key vpnServerId"},
      {"text for a number",
       "vpn_connect",
       {{"vpnServerId", "1"}, {"ipId", 2}, {"vpnType", 5}},
       "invalid args `vpnServerId` for command `vpn_connect`: invalid type: expected a signed "
       "64-bit integer, found a string `\"1\"`"},
      {"fraction",
       "vpn_connect",
       {{"vpnServerId", 1}, {"ipId", 2.5}, {"vpnType", 5}},
       "invalid args `ipId` for command `vpn_connect`: invalid type: expected a signed 64-bit "
       "integer, found a number with a fraction or exponent `2.5`"},
      {"above i64",
       "vpn_connect",
       {{"vpnServerId", 1}, {"ipId", 2}, {"vpnType", json(std::uint64_t{1} << 63)}},
       "invalid args `vpnType` for command `vpn_connect`: invalid value: 9223372036854775808 is "
       "out of range for a signed 64-bit integer"},
      {"first failing key wins", "vpn_connect", json::object(),
       "invalid args `vpnServerId` for command `vpn_connect`: command vpn_connect missing "
       "required key vpnServerId"},
      {"negative secs",
       "vpn_set_connect_timeout",
       {{"secs", -1}},
       "invalid args `secs` for command `vpn_set_connect_timeout`: invalid value: -1 is out of "
       "range for an unsigned 64-bit integer"},
      {"size beyond i32",
       "app_icon",
       {{"path", "a.pdf"}, {"size", 2147483648LL}},
       "invalid args `size` for command `app_icon`: invalid value: 2147483648 is out of range "
       "for a signed 32-bit integer"},
      {"path missing",
       "app_icon",
       {{"size", 32}},
       "invalid args `path` for command `app_icon`: command app_icon missing required key path"},
      {"null for text",
       "login",
       {{"username", nullptr}, {"password", "p"}},
       "invalid args `username` for command `login`: invalid type: expected a string, found null `null`"},
      {"text for boolean",
       "vpn_set_kill_switch",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `vpn_set_kill_switch`: invalid type: expected a "
       "boolean, found a string `\"true\"`"},
      {"number for boolean",
       "autostart_set",
       {{"enabled", 1}},
       "invalid args `enabled` for command `autostart_set`: invalid type: expected a boolean, "
       "found an integer `1`"},
      {"policy not an object",
       "vpn_set_split_policy",
       {{"policy", "tunnel"}},
       "invalid args `policy` for command `vpn_set_split_policy`: *"},
      {"policy with a bad action",
       "vpn_set_split_policy",
       {{"policy", {{"defaultAction", "drop"}}}},
       "invalid args `policy` for command `vpn_set_split_policy`: *"},
      {"args not an object", "login", json::array({"u", "p"}),
       "invalid args `username` for command `login`: command login missing required key username"},
  };
  // The default bodies can be used because an argument error is answered before any body runs, so
  // no case here starts a real login or connect.
  CommandHandler handler(app, default_bodies());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = call(handler, c.command, c.args);
    ASSERT_FALSE(out.has_value());
    std::string expected = c.expected;
    // The policy cases fix only the start of the text. The star is removed, the rest is matched as
    // a prefix, and the size check then demands at least one character of reason after it.
    if (expected.ends_with("*")) {
      expected.pop_back();
      EXPECT_TRUE(out.error().starts_with(expected)) << out.error();
      EXPECT_GT(out.error().size(), expected.size()) << "the reader's reason is missing";
    } else {
      EXPECT_EQ(out.error(), expected);
    }
  }
}

// login takes two arguments, but the error names only username, since reading stops at the first
// argument that fails.
TEST_F(CommandTable, BytesPayloadFailsTheFirstArgument) {
  CommandHandler handler(app, default_bodies());
  Outcome out = call(handler, "login", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "invalid args `username` for command `login`: command login expected a "
            "value for key username but the IPC call used a bytes payload");
  // A command without arguments does not look at its payload.
  EXPECT_EQ(call(handler, "current_os", std::vector<std::uint8_t>{1}), Outcome("linux"));
}

// Names are matched exactly: other letter case, a dash in place of an underscore or a trailing
// blank makes a different name. handle() then returns false, and the error text comes from a
// separate function, checked at the end.
TEST_F(CommandTable, UnknownNamesAreNotHandled) {
  CommandHandler handler(app, default_bodies());
  for (const char* name : {"Login", "LOGIN", "vpn-status", "", "quit_app ", "plugin:event|listen"}) {
    ReplyBox box;
    EXPECT_FALSE(handler.handle(CommandRequest{name, json::object()}, box.reply())) << name;
  }
  EXPECT_EQ(command_not_found("Login"), "Command Login not found");
}

TEST_F(CommandTable, InPlaceCommandsAnswerOnTheCallingThread) {
  CommandHandler handler(app, default_bodies());
  // Both autostart cases expect an error because this fixture puts no AutostartManager into the
  // app state. The cases with extra keys show that arguments a command does not declare are
  // ignored, nested values included.
  const struct {
    const char* name;
    json args;
    Outcome expected;
  } cases[] = {
      {"current_os", json::object(), json("linux")},
      {"current_arch", json::object(), json("x86_64")},
      {"current_os", {{"unrelated", 1}}, json("linux")},
      {"quit_app", {{"anything", {1, 2}}, {"x", "y"}}, json(nullptr)},
      {"autostart_is_enabled", json::object(),
       std::unexpected(std::string("autostart plugin failed to initialise"))},
      {"autostart_set",
       {{"enabled", true}},
       std::unexpected(std::string("autostart plugin failed to initialise"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBox box;
    ASSERT_TRUE(handler.handle(CommandRequest{c.name, c.args}, box.reply()));
    // Answered before handle() returned, on this very thread.
    ASSERT_EQ(box.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(box.thread, std::this_thread::get_id());
    EXPECT_EQ(box.get(), c.expected);
  }
  // quit_app asked for exit code 0 and called nothing else.
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(engine->status_calls, 0);
}

TEST_F(CommandTable, TaskCommandsAnswerFromTheRuntime) {
  CommandHandler handler(app, default_bodies());
  ReplyBox box;
  // No store key is loaded here, so the session check reads an empty store.
  ASSERT_TRUE(handler.handle(CommandRequest{"check_auth", json{{"extra", 1}}}, box.reply()));
  // The wait must come before the thread check. Until the reply arrives box.thread holds the
  // default ID, which also differs from this thread and would let the check pass without proving
  // anything.
  Outcome out = box.get();
  EXPECT_NE(box.thread, std::this_thread::get_id());
  EXPECT_EQ(out, Outcome(false));
}

TEST_F(CommandTable, StatusRequestsAreAnsweredWhileAConnectWaits) {
  CommandHandler handler(app, bodies_with_engine());
  ReplyBox connect;
  ASSERT_TRUE(handler.handle(
      CommandRequest{"vpn_connect", json{{"vpnServerId", 1}, {"ipId", 2}, {"vpnType", 2}}}, connect.reply()));
  // Waits up to 200 x 5 ms = 1 s for the connect to start. Without this, a status request could
  // run first and report disconnected.
  for (int i = 0; i < 200 && !engine->connecting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(engine->connecting);

  ReplyBox first, second;
  ASSERT_TRUE(handler.handle(CommandRequest{"vpn_status", json::object()}, first.reply()));
  ASSERT_TRUE(handler.handle(CommandRequest{"vpn_status", json::object()}, second.reply()));
  // Both replies must arrive while the gate is still shut. A handler that ran its tasks one at a
  // time would keep them behind the connect until the box gave up.
  Outcome a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["state"], "connecting");
  EXPECT_EQ((*b)["state"], "connecting");
  EXPECT_FALSE(engine->connects_done);
  // A wait of zero only looks at the future: timeout means that the connect has not replied, so
  // both status answers overtook it.
  EXPECT_EQ(connect.future.wait_for(0s), std::future_status::timeout);

  // The posted job holds its own shared_ptr, so the engine exists for as long as the job may run.
  boost::asio::post(app->runtime->executor(), [e = engine] { e->release(); });
  EXPECT_EQ(connect.get(), Outcome(nullptr));
}

TEST_F(CommandTable, ArgumentErrorOfATaskCallsNoBody) {
  CommandHandler handler(app, bodies_with_engine());
  Outcome out = call(handler, "vpn_connect", json{{"vpnServerId", "7"}, {"ipId", 2}, {"vpnType", 5}});
  ASSERT_FALSE(out);
  // The fake engine sets this flag on entering connect(), so false shows that the text "7" was
  // refused before the body reached the engine.
  EXPECT_FALSE(engine->connecting);
}

TEST_F(CommandTable, ManyTasksRunAtOnce) {
  // Twenty tasks that each wait for all the others: they finish only if they
  // overlap.
  constexpr int n = 20;
  auto arrived = std::make_shared<std::atomic<int>>(0);
  CommandBodies b = default_bodies();
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
  // the stored body has to outlive the tasks started from it.
  b.tasks["check_auth"] = [arrived](CommandContext& ctx, const json&) -> boost::asio::awaitable<Outcome> {
    ++*arrived;
    boost::asio::steady_timer t(ctx.app.runtime->executor());
    // The loop lasts at most about 400 x 5 ms = 2 s. If tasks ran one at a time, the first would
    // count 1 of 20 and answer false. Awaiting the timer frees the thread in the meantime; a sleep
    // would hold it and could keep later tasks from arriving.
    for (int i = 0; i < 400 && *arrived < n; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return *arrived >= n;
  };
  CommandHandler handler(app, std::move(b));
  std::vector<std::unique_ptr<ReplyBox>> boxes;
  for (int i = 0; i < n; ++i) {
    // Each box is allocated on its own because its callback points to it. Boxes stored by value
    // would move when the vector grows.
    boxes.push_back(std::make_unique<ReplyBox>());
    ASSERT_TRUE(handler.handle(CommandRequest{"check_auth", json::object()}, boxes.back()->reply()));
  }
  for (auto& box : boxes) EXPECT_EQ(box->get(), Outcome(true));
}

TEST_F(CommandTable, ExceptionInABodyBecomesItsError) {
  CommandBodies b = default_bodies();
  b.tasks["logout"] = [](CommandContext&, const json&) -> boost::asio::awaitable<Outcome> {
    // The co_return after the throw is never reached, but it makes this lambda a coroutine.
    // Without it the exception would leave the call itself instead of being carried by the
    // awaitable.
    throw std::runtime_error("boom");
    co_return nullptr;
  };
  CommandHandler handler(app, std::move(b));
  EXPECT_EQ(call(handler, "logout"), Outcome(std::unexpected(std::string("command logout failed: boom"))));
}

// ---- app_icon ----------------------------------------------------------------

class AppIcon : public CommandTable {
protected:
  // Registers the lookup that the app_icon body calls, so the results do not depend on the icons
  // installed on the machine.
  void use_lookup(IconLookup lookup) { app->state.manage(std::make_shared<IconLookup>(std::move(lookup))); }
  std::vector<std::int32_t> sizes;
  std::mutex mutex;
};

TEST_F(AppIcon, SizeDefaultsTo64AndAnswersAPngDataAddress) {
  use_lookup({[this](const std::string& path,
                     std::int32_t size) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The lookup runs away from the test thread, hence the lock. The test reads sizes only after
    // the replies are in.
    std::lock_guard lock(mutex);
    sizes.push_back(size);
    // These four bytes encode as PHN2 for the first three and Zw== for the last. They are not a
    // PNG, which shows that the command labels the lookup's bytes without inspecting them.
    if (path == "x.pdf") return std::vector<std::uint8_t>{'<', 's', 'v', 'g'};
    return std::unexpected(std::string("(no such file, (Error type: IoError)"));
  }});
  CommandHandler handler(app, default_bodies());
  EXPECT_EQ(call(handler, "app_icon", json{{"path", "x.pdf"}}), Outcome("data:image/png;base64,PHN2Zw=="));
  EXPECT_EQ(call(handler, "app_icon", json{{"path", "x.pdf"}, {"size", nullptr}}),
            Outcome("data:image/png;base64,PHN2Zw=="));
  EXPECT_EQ(call(handler, "app_icon", json{{"path", "x.pdf"}, {"size", -3}}),
            Outcome("data:image/png;base64,PHN2Zw=="));
  // A missing size and a null size both become 64, while -3 reaches the lookup unchanged.
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{64, 64, -3}));
  EXPECT_EQ(
      call(handler, "app_icon", json{{"path", "y"}}),
      Outcome(std::unexpected(std::string("icon extract failed: (no such file, (Error type: IoError)"))));
}

TEST_F(AppIcon, ALookupThatThrowsIsAPanickedTask) {
  use_lookup({[](const std::string&, std::int32_t) -> std::expected<std::vector<std::uint8_t>, std::string> {
    throw std::invalid_argument("the path contains a NUL character");
  }});
  CommandHandler handler(app, default_bodies());
  // The explicit length 3 keeps the NUL and the b; built from the bare literal, the path would end
  // after "a". A thrown exception is reported as a panicked task, unlike a returned error, which
  // reads "icon extract failed".
  EXPECT_EQ(call(handler, "app_icon", json{{"path", std::string("a\0b", 3)}}),
            Outcome(std::unexpected(std::string("icon task panicked: the path contains a NUL character"))));
}

TEST_F(AppIcon, RunsOnTheBlockingPoolNotOnATaskThread) {
  std::thread::id job_thread;
  use_lookup({[&](const std::string&, std::int32_t) -> std::expected<std::vector<std::uint8_t>, std::string> {
    job_thread = std::this_thread::get_id();
    return std::vector<std::uint8_t>{};
  }});
  std::thread::id task_thread;
  CommandBodies b = default_bodies();
  // Copied out before the entry is replaced, so the wrapper can note its thread and then run the
  // real body. Looking the name up inside the wrapper would find the wrapper itself.
  auto icon = b.tasks["app_icon"];
  b.tasks["app_icon"] = [&, icon](CommandContext& ctx, const json& args) -> boost::asio::awaitable<Outcome> {
    task_thread = std::this_thread::get_id();
    co_return co_await icon(ctx, args);
  };
  CommandHandler handler(app, std::move(b));
  // An empty result is not an error: the address simply ends after the comma.
  EXPECT_EQ(call(handler, "app_icon", json{{"path", "a"}}), Outcome("data:image/png;base64,"));
  // A default ID would mean that the lookup never ran, and the comparison below could then pass
  // for that reason alone.
  EXPECT_NE(job_thread, std::thread::id());
  EXPECT_NE(job_thread, task_thread);
}

} // namespace
} // namespace velk_lib
