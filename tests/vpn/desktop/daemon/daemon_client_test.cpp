// The service client against a scripted fake service on a Unix socket: what
// each operation sends, how every kind of reply (and non-reply) becomes its
// result, the time limits, and calls that overlap.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "fake_service.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "vpn/desktop/daemon.hpp"

namespace asio = boost::asio;
namespace ipc = velk_lib::vpn::ipc;
namespace vpn = velk_lib::vpn;
using namespace std::chrono_literals;
using velk_test::FakeService;
using velk_test::Peer;

namespace {

// Builds the expected text of a system error, for example "No such file or directory (os error 2)"
// for ENOENT on Linux.
std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Statuses and policies are compared as JSON text, which covers their members in one check and
// prints readably when they differ.
std::string json(const vpn::VpnStatus& status) { return vpn::to_json_text(status); }
std::string json(const vpn::SplitPolicy& policy) { return vpn::to_json_text(policy); }

// The form in which the client hands a failure to a caller of status(), which has no separate
// error result: state Error, the text in `error`, the other members at their defaults.
vpn::VpnStatus failure_record(std::string text) {
  vpn::VpnStatus status;
  status.state = vpn::VpnState::Error;
  status.error = std::move(text);
  return status;
}

// Sets members away from their defaults, so a value lost on the way shows up in the comparison.
vpn::VpnStatus connected_status() {
  vpn::VpnStatus status;
  status.state = vpn::VpnState::Connected;
  status.bytes_rx = 1234;
  status.bytes_tx = 99;
  status.connected_since_ms = 1'700'000'000'000;
  status.kill_switch = true;
  return status;
}

// Differs from the default policy, which tunnels and has empty lists. A client that silently fell
// back to the default can't pass for one that carried this reply.
vpn::SplitPolicy sample_policy() {
  vpn::SplitPolicy policy;
  policy.default_action = vpn::SplitAction::Bypass;
  policy.nets = {{"10.0.0.0/8", vpn::SplitAction::Tunnel}, {"example.org", vpn::SplitAction::Bypass}};
  policy.apps = {{"/usr/bin/firefox", vpn::SplitAction::Tunnel}};
  return policy;
}

// The reply a well-behaved service gives to each request.
std::string normal_reply(const ipc::Request& request) {
  // The two queries get their own reply kinds; the remaining requests share the plain ok.
  if (std::holds_alternative<ipc::request::Status>(request)) {
    const ipc::Response reply = ipc::response::Status{connected_status()};
    return velk_test::reply_frame(reply);
  }
  if (std::holds_alternative<ipc::request::GetSplitPolicy>(request)) {
    const ipc::Response reply = ipc::response::SplitPolicy{sample_policy()};
    return velk_test::reply_frame(reply);
  }
  return velk_test::frame(R"({"kind":"ok"})");
}

// Reads one request and answers it with fixed bytes, then holds the
// connection open until the client closes it.
FakeService::Script answer_with(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    // No request means that the client left before sending a whole one, so there is nobody to
    // answer.
    if (!request) co_return;
    co_await peer.send(bytes);
    co_await peer.hold_until_closed();
  };
}

FakeService::Script answer_normally() {
  return [](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    if (!request) co_return;
    co_await peer.send(normal_reply(*request));
    co_await peer.hold_until_closed();
  };
}

// A service that reads the request and never answers.
FakeService::Script never_answer() {
  return [](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    if (!request) co_return;
    co_await peer.hold_until_closed();
  };
}

// Roomy limits for tests that expect an answer: a hang shows as a failure.
constexpr vpn::DaemonTimeouts kRoomy{5s, 5s, 2s};

class DaemonClient : public ::testing::Test {
protected:
  // Catches what the client logs in a ring of the 16 latest lines. The pattern puts the level
  // first and the empty line ending keeps the text exact, so a warning reads "warning <text>".
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::utc, ""));
    // The logger is found by name and outlives the test, so TearDown must take this sink out
    // again. Otherwise later tests would go on writing to it.
    logger_ = velk_lib::log::get("velk_lib::vpn::daemon");
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override { std::erase(logger_->sinks(), sink_); }

  // A fresh socket path for each fake service of a test.
  std::string next_path() { return (dir_ / ("velkvpnd-" + std::to_string(paths_++) + ".sock")).string(); }

  // Returns the warnings since the test began, not since the last call: a second look in the same
  // test finds the earlier ones too. The 8 characters cut off are "warning ".
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& line : sink_->last_formatted()) {
      if (line.starts_with("warning ")) out.push_back(line.substr(8));
    }
    return out;
  }

  velk_test::TempDir dir_;
  // Counts up so that paths don't repeat within a test; a second service would fail to bind to a
  // socket file left by the first.
  int paths_ = 0;
  velk_test::Runtime runtime_;

  // Every limit in these tests is seconds at most; a hang fails the test.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Throughout these tests 30 s is far above the client's own limits, so reaching it means that
    // a limit didn't work.
    return runtime_.run(std::move(task), 30s);
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// ---- what goes on the wire -------------------------------------------------

TEST_F(DaemonClient, EachOperationSendsItsOneRequestOnAConnectionOfItsOwn) {
  // The calls run one after another against one service, which keeps the bodies it has read and
  // the number of connections it accepted. Comparing both after each call catches a doubled
  // request, a reused connection and a body in the wrong form.
  const std::string path = next_path();
  FakeService service(path, answer_normally());
  vpn::DaemonBackend backend(path, kRoomy);

  // One configuration feeds both the call and the expected body, so the connect case compares what
  // was sent with the encoder's own text.
  const vpn::OpenConnectConfig gateway{"vpn.example.net", "443", "user", "secret"};
  const ipc::Request connect_request = ipc::request::Connect{vpn::VpnConfig{gateway}};
  const ipc::Request policy_request = ipc::request::SetSplitPolicy{sample_policy()};

  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>()> call; // true when the call succeeded
    std::string body;
  };
  // The lambdas are coroutines that capture by reference. Their closures live in `cases` until
  // each run() has returned, as the coroutines need.
  const std::vector<Case> cases = {
      {"connect",
       [&]() -> asio::awaitable<bool> {
         vpn::VpnConfig config = gateway;
         co_return (co_await backend.connect(std::move(config))).has_value();
       },
       ipc::to_json_text(connect_request)},
      {"disconnect",
       [&]() -> asio::awaitable<bool> { co_return (co_await backend.disconnect()).has_value(); },
       R"({"kind":"disconnect"})"},
      {"status",
       [&]() -> asio::awaitable<bool> {
         // status() and get_split_policy() have no failure result, so success here means that the
         // value sent by the service arrived intact.
         co_return json(co_await backend.status()) == json(connected_status());
       },
       R"({"kind":"status"})"},
      {"set_kill_switch",
       [&]() -> asio::awaitable<bool> { co_return (co_await backend.set_kill_switch(true)).has_value(); },
       R"({"kind":"set_kill_switch","enabled":true})"},
      {"set_split_policy",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await backend.set_split_policy(sample_policy())).has_value();
       },
       ipc::to_json_text(policy_request)},
      {"get_split_policy",
       [&]() -> asio::awaitable<bool> {
         co_return json(co_await backend.get_split_policy()) == json(sample_policy());
       },
       R"({"kind":"get_split_policy"})"},
      {"set_connect_timeout",
       [&]() -> asio::awaitable<bool> { co_return (co_await backend.set_connect_timeout(120s)).has_value(); },
       R"({"kind":"set_connect_timeout","secs":120})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(run(cases[i].call()));
    const auto bodies = service.bodies();
    // After case i there must be i + 1 bodies and as many connections: after the third case, 3 and
    // 3. The ASSERT also keeps back() from being used on an empty list.
    ASSERT_EQ(bodies.size(), i + 1);
    EXPECT_EQ(bodies.back(), cases[i].body);
    EXPECT_EQ(service.accepted(), static_cast<int>(i + 1));
  }

  // The time-out is answered locally: no connection at all.
  EXPECT_EQ(run(backend.connect_timeout()), 120s);
  // Still the seven connections of the table. The 120 s read above are those its last case set, so
  // that case must have run before.
  EXPECT_EQ(service.accepted(), static_cast<int>(cases.size()));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DaemonClient, RequestBodyLimitIsOneMebibyteInclusive) {
  // The body size is tuned through the OpenVPN profile text.
  auto connect_of_body_len = [](std::size_t len) {
    // Measures the body with an empty profile, then fills the profile up to the wanted length. An
    // 'x' needs no escape in JSON and adds exactly one byte: with a 100-byte probe and a `len` of
    // 1000, 900 are added. `len` must not be below the probe's size, or the unsigned subtraction
    // wraps round.
    vpn::OpenVpnConfig profile{"", "user", "pass"};
    const ipc::Request probe = ipc::request::Connect{vpn::VpnConfig{profile}};
    profile.config.assign(len - ipc::to_json_text(probe).size(), 'x');
    return vpn::VpnConfig{profile};
  };

  const std::string path = next_path();
  FakeService service(path, answer_normally());
  vpn::DaemonBackend backend(path, kRoomy);

  auto at_limit = run(backend.connect(connect_of_body_len(ipc::kMaxFrameLen)));
  EXPECT_TRUE(at_limit) << at_limit.error();
  ASSERT_EQ(service.bodies().size(), 1u);
  // Confirms that the tuning hit the limit exactly, so the next call really is one byte over it.
  EXPECT_EQ(service.bodies()[0].size(), ipc::kMaxFrameLen);

  auto over = run(backend.connect(connect_of_body_len(ipc::kMaxFrameLen + 1)));
  ASSERT_FALSE(over);
  // The size is checked before sending, so the service sees no further request.
  EXPECT_EQ(over.error(), "daemon write: frame too large");
  EXPECT_EQ(service.bodies().size(), 1u); // nothing of it was written
}

// ---- replies ---------------------------------------------------------------

TEST_F(DaemonClient, RepliesToACallAnsweredByOkOrErr) {
  // An Err reply whose body is exactly `len` bytes.
  auto err_of_body_len = [](std::size_t len) {
    // Same measuring as for the request: the reply with an empty message gives the overhead, and
    // 'm' takes one byte in JSON.
    const ipc::Response probe = ipc::response::Err{""};
    const ipc::Response reply = ipc::response::Err{std::string(len - ipc::to_json_text(probe).size(), 'm')};
    return reply;
  };
  const ipc::Response at_limit = err_of_body_len(ipc::kMaxFrameLen);
  const std::string at_limit_message = std::get<ipc::response::Err>(at_limit).message;
  // A complete object with more text behind it. White space in that place is accepted, other
  // characters are not.
  const std::string garbage_body = R"({"kind":"ok"} x)";

  struct Case {
    const char* name;
    std::string reply_bytes;          // what the service sends after reading the request
    bool then_close;                  // close at once instead of holding the connection
    std::optional<std::string> error; // nullopt: success
  };
  // disconnect() stands for the calls that expect ok or err. Where the reply can't be parsed, the
  // expected text is taken from the parser itself, so these rows fix the "daemon read: " prefix
  // and the unchanged passing on of the parser's error, not its wording.
  const std::vector<Case> cases = {
      {"ok", velk_test::frame(R"({"kind":"ok"})"), false, std::nullopt},
      {"err passes its message unchanged",
       velk_test::frame(R"({"kind":"err","message":"Already connected"})"), false, "Already connected"},
      {"other reply", velk_test::frame(R"({"kind":"pong"})"), false, "daemon: unexpected response Pong"},
      {"status reply",
       velk_test::frame(
           R"({"kind":"status","status":{"state":"disconnected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false}})"),
       false,
       "daemon: unexpected response Status { status: VpnStatus { state: Disconnected, bytes_rx: 0, "
       "bytes_tx: 0, connected_since_ms: None, error: None, kill_switch: false } }"},
      {"trailing white space", velk_test::frame("{\"kind\":\"ok\"} \n\t\r\n"), false, std::nullopt},
      {"members in any order, unknown ones ignored", velk_test::frame(R"({"extra":[1],"kind":"ok"})"), false,
       std::nullopt},
      {"trailing garbage", velk_test::frame(garbage_body), false,
       "daemon read: " + ipc::response_from_json_text(garbage_body).error()},
      {"not JSON", velk_test::frame("nope"), false,
       "daemon read: " + ipc::response_from_json_text("nope").error()},
      {"unknown kind", velk_test::frame(R"({"kind":"maybe"})"), false,
       "daemon read: " + ipc::response_from_json_text(R"({"kind":"maybe"})").error()},
      {"closed without a reply", "", true, "daemon read: early eof"},
      {"closed inside the header", velk_test::frame_header(20).substr(0, 2), true, "daemon read: early eof"},
      {"closed inside the body", velk_test::frame_header(100) + R"({"kind":)", true,
       "daemon read: early eof"},
      // Only the header is sent and the connection stays open: refusing it
      // must not wait for a body.
      {"announced length over the limit", velk_test::frame_header(ipc::kMaxFrameLen + 1), false,
       "daemon read: frame too large"},
      {"body of exactly the limit", velk_test::reply_frame(at_limit), false, at_limit_message},
      {"a second frame after the reply is not looked at",
       velk_test::frame(R"({"kind":"ok"})") + velk_test::frame("garbage"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = next_path();
    // `c` is captured by reference, which holds because the service is destroyed at the end of the
    // same loop round.
    FakeService service(path, [&c](Peer& peer) -> asio::awaitable<void> {
      auto request = co_await peer.read_request();
      if (!request) co_return;
      // An empty reply_bytes stands for a service that leaves without a word, so nothing is sent.
      if (!c.reply_bytes.empty()) co_await peer.send(c.reply_bytes);
      if (c.then_close) {
        // Closing at once makes the client meet the end of the stream while it still waits for
        // bytes, which it has to report as "early eof".
        peer.close();
        co_return;
      }
      co_await peer.hold_until_closed();
    });
    vpn::DaemonBackend backend(path, kRoomy);
    const auto started = std::chrono::steady_clock::now();
    auto result = run(backend.disconnect());
    // The call limit is 5 s here, so ending within 2 s shows that the reply or the close ended the
    // call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s); // never the call's limit
    if (c.error) {
      ASSERT_FALSE(result);
      // The longest message is nearly a whole frame. Comparing sizes first and then a plain bool,
      // with the first 300 characters printed, keeps a failure from dumping all of it into the
      // log.
      EXPECT_EQ(result.error().size(), c.error->size());
      EXPECT_TRUE(result.error() == *c.error) << result.error().substr(0, 300);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

// status() returns a plain VpnStatus, so an err reply, a reply of the wrong kind and a broken
// exchange all have to arrive as a status in state Error. An err message is taken over as it is,
// while the client's own failures carry a "daemon" prefix.
TEST_F(DaemonClient, StatusNeverFails) {
  const vpn::VpnStatus connected = connected_status();
  const ipc::Response status_reply = ipc::response::Status{connected};
  const ipc::Response policy_reply = ipc::response::SplitPolicy{vpn::default_split_policy()};

  struct Case {
    const char* name;
    std::string reply_bytes;
    vpn::VpnStatus expected;
  };
  const std::vector<Case> cases = {
      {"status reply carried unchanged", velk_test::reply_frame(status_reply), connected},
      {"err gives its message", velk_test::frame(R"({"kind":"err","message":"engine busy"})"),
       failure_record("engine busy")},
      {"ok is unexpected", velk_test::frame(R"({"kind":"ok"})"),
       failure_record("daemon: unexpected response Ok")},
      {"split policy is unexpected", velk_test::reply_frame(policy_reply),
       failure_record("daemon: unexpected response SplitPolicy { policy: SplitPolicy { "
                      "default_action: Tunnel, nets: [], apps: [] } }")},
      {"a failed exchange", velk_test::frame("{"),
       failure_record("daemon read: " + ipc::response_from_json_text("{").error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = next_path();
    FakeService service(path, answer_with(c.reply_bytes));
    vpn::DaemonBackend backend(path, kRoomy);
    EXPECT_EQ(json(run(backend.status())), json(c.expected));
  }
  // What the page receives for a failure.
  EXPECT_EQ(json(failure_record("daemon rpc timeout")),
            R"({"state":"error","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,)"
            R"("error":"daemon rpc timeout","killSwitch":false})");
}

// get_split_policy() has no error result either: on failure it returns the default policy, and a
// warning in the log is the trace of what went wrong. The three blocks cover a good reply, an err
// reply and an absent service.
TEST_F(DaemonClient, GetSplitPolicyFallsBackToTheDefaultWithOneWarning) {
  const std::string default_policy = json(vpn::default_split_policy());
  {
    const std::string path = next_path();
    FakeService service(path, answer_normally());
    vpn::DaemonBackend backend(path, kRoomy);
    // The good reply must come through without a warning, which also gives the counts below a
    // known start.
    EXPECT_EQ(json(run(backend.get_split_policy())), json(sample_policy()));
    EXPECT_TRUE(warnings().empty());
  }
  {
    const std::string path = next_path();
    FakeService service(path, answer_with(velk_test::frame(R"({"kind":"err","message":"no"})")));
    vpn::DaemonBackend backend(path, kRoomy);
    EXPECT_EQ(json(run(backend.get_split_policy())), default_policy);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    // The reply is quoted in its debug form, so the log tells an err reply from one of another
    // kind.
    EXPECT_EQ(lines[0], R"(daemon: unexpected get_split_policy response Err { message: "no" })");
    EXPECT_NE(lines[0].find("Err"), std::string::npos);
  }
  {
    vpn::DaemonBackend backend((dir_ / "absent.sock").string(), kRoomy);
    EXPECT_EQ(json(run(backend.get_split_policy())), default_policy);
    const auto lines = warnings();
    // The sink still holds the warning of the previous block, so this failure adds the second line
    // and lines[1] is its text.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "daemon: get_split_policy failed: daemon connect: " + os_error(ENOENT));
  }
}

// The client keeps the time-out itself and changes it once the service has said ok. After an err,
// an odd reply or a failed connection the former value must still stand, since connect calls are
// limited by it.
TEST_F(DaemonClient, ConnectTimeoutChangesOnlyWhenTheServiceAccepts) {
  std::string reply = R"({"kind":"ok"})";
  // `reply` is changed by the test body and read by the service's script, so both take this mutex.
  std::mutex reply_mutex;
  const std::string path = next_path();
  FakeService service(path, [&](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    if (!request) co_return;
    std::string bytes;
    {
      // Copies the reply and lets the lock go before the co_await; a lock held across a suspension
      // would block `answer` for as long as the send takes.
      std::lock_guard lock(reply_mutex);
      bytes = velk_test::frame(reply);
    }
    co_await peer.send(std::move(bytes));
    co_await peer.hold_until_closed();
  });
  vpn::DaemonBackend backend(path, kRoomy);
  // Sets the reply for the next request. Call it between calls, while no request is waiting to be
  // answered.
  auto answer = [&](std::string body) {
    std::lock_guard lock(reply_mutex);
    reply = std::move(body);
  };

  // The value before any has been accepted.
  EXPECT_EQ(run(backend.connect_timeout()), 60s);

  // The fraction is dropped before sending.
  const auto ninety_point_seven = std::chrono::duration_cast<std::chrono::seconds>(90700ms);
  auto accepted = run(backend.set_connect_timeout(ninety_point_seven));
  EXPECT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(service.bodies().back(), R"({"kind":"set_connect_timeout","secs":90})");
  EXPECT_EQ(run(backend.connect_timeout()), 90s);

  answer(R"({"kind":"err","message":"refused by the service"})");
  auto refused = run(backend.set_connect_timeout(200s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused by the service");
  // The refused 200 s must leave no trace: 90 s is the last accepted value.
  EXPECT_EQ(run(backend.connect_timeout()), 90s);

  answer(R"({"kind":"pong"})");
  auto odd = run(backend.set_connect_timeout(30s));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "daemon: unexpected response Pong");
  // A reply that is neither ok nor err counts as not accepted, so 30 s isn't taken over.
  EXPECT_EQ(run(backend.connect_timeout()), 90s);

  vpn::DaemonBackend unreachable((dir_ / "absent.sock").string(), kRoomy);
  EXPECT_FALSE(run(unreachable.set_connect_timeout(30s)));
  // The value belongs to the backend object: this one never reached a service and still has the 60
  // s default, whatever `backend` has accepted.
  EXPECT_EQ(run(unreachable.connect_timeout()), 60s);
}

// ---- no service ------------------------------------------------------------

TEST_F(DaemonClient, NoServiceIsReportedPromptlyOnEveryCall) {
  // A socket file nobody listens on: bound, then the listener went away.
  const std::string stale = (dir_ / "stale.sock").string();
  {
    // bind creates the socket file and close leaves it on disk, so connecting finds a file with no
    // listener behind it and gets ECONNREFUSED rather than ENOENT.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() writes no terminating zero. The zeroed address and the one byte held back supply it.
    stale.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The 200-character name alone is longer than a Unix socket address can hold, 108 bytes on
  // Linux, so this case fails before a connection is tried.
  const std::vector<Case> cases = {
      {"no socket file", (dir_ / "absent.sock").string(), "daemon connect: " + os_error(ENOENT)},
      {"nobody listening", stale, "daemon connect: " + os_error(ECONNREFUSED)},
      {"path too long for a socket", (dir_ / std::string(200, 'p')).string(),
       "daemon connect: " + os_error(ENAMETOOLONG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vpn::DaemonBackend backend(c.path, kRoomy);
    const auto started = std::chrono::steady_clock::now();
    // Repeated polls must give the same record each time, as the page goes on asking while the
    // service is down.
    for (int poll = 0; poll < 3; ++poll) {
      EXPECT_EQ(json(run(backend.status())), json(failure_record(c.error)));
    }
    vpn::VpnConfig config = vpn::OpenConnectConfig{"gw", "443", "u", "p"};
    auto connected = run(backend.connect(std::move(config)));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.error);
    // Three polls and a connect together take less than 1 s, well below the 2 s allowed for the
    // socket connect: these errors are reported at once and not retried until that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
}

// ---- time limits -----------------------------------------------------------

TEST_F(DaemonClient, AServiceThatNeverAnswersRunsIntoTheCallLimit) {
  // The service accepts the connection and reads the request, so neither the connect limit nor a
  // read error can end these calls. What remains is the limit on the whole call.
  const std::string path = next_path();
  FakeService service(path, never_answer());
  // Whole call 300 ms; a connect gets its time-out plus 200 ms.
  vpn::DaemonBackend backend(path, vpn::DaemonTimeouts{300ms, 200ms, 2s});
  using Clock = std::chrono::steady_clock;

  auto started = Clock::now();
  EXPECT_EQ(json(run(backend.status())), json(failure_record("daemon rpc timeout")));
  auto took = Clock::now() - started;
  // The lower bound shows that the client waited its full 300 ms, and the upper one that it didn't
  // go on to a longer limit such as the 2 s for connecting.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  ASSERT_EQ(service.bodies().size(), 1u);

  auto disconnected = run(backend.disconnect());
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(disconnected.error(), "daemon rpc timeout");

  // The client closed both connections when it gave up (and sent nothing more).
  for (int i = 0; i < 200 && service.closed_by_client() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The service notices a close a little after the client has given up, so the loop above polls
  // for up to 2 s (200 times 10 ms) before the count is checked.
  EXPECT_EQ(service.closed_by_client(), 2);
  // One body each for status and disconnect: a timed-out request isn't sent again.
  EXPECT_EQ(service.bodies().size(), 2u);
}

TEST_F(DaemonClient, AConnectCallIsLimitedByTheAcceptedConnectTimeout) {
  const std::string path = next_path();
  // Settings are answered; a connect is never answered.
  FakeService service(path, [](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    if (!request) co_return;
    // Accepting the setting lets the test choose the limit for the connect that follows. That
    // connect falls through to the hold and gets no reply.
    if (std::holds_alternative<ipc::request::SetConnectTimeout>(*request)) {
      co_await peer.send(velk_test::frame(R"({"kind":"ok"})"));
    }
    co_await peer.hold_until_closed();
  });
  vpn::DaemonBackend backend(path, vpn::DaemonTimeouts{300ms, 200ms, 2s});
  using Clock = std::chrono::steady_clock;

  // Makes one connect that must time out and returns how long it took. The error text is read
  // after testing `result`, because error() may not be called on a success.
  auto timed_connect = [&] {
    vpn::VpnConfig config = vpn::OpenConnectConfig{"gw", "443", "u", "p"};
    const auto started = Clock::now();
    auto result = run(backend.connect(std::move(config)));
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), "daemon rpc timeout");
    }
    return Clock::now() - started;
  };

  // Not the 300 ms of other calls: the time-out (1 s) plus 200 ms.
  ASSERT_TRUE(run(backend.set_connect_timeout(1s)));
  const auto first = timed_connect();
  // 1 s plus 200 ms gives 1200 ms. The 2000 ms bound lies below the 2200 ms expected of the second
  // connect, so the two windows can't be confused.
  EXPECT_GE(first, 1200ms);
  EXPECT_LT(first, 2000ms);

  ASSERT_TRUE(run(backend.set_connect_timeout(2s)));
  const auto second = timed_connect();
  // 2 s plus 200 ms: a newly accepted time-out applies to the next connect on the same backend.
  EXPECT_GE(second, 2200ms);
  EXPECT_LT(second, 3000ms);
}

TEST_F(DaemonClient, AFullBacklogIsWaitedOutUpToTheSocketConnectLimit) {
  // Backlog 0 holds one pending connection; a filler takes it, so the
  // kernel turns every further attempt away until the service accepts.
  auto fill_backlog = [](const std::string& path) {
    // A Unix stream connect succeeds once it is queued, without waiting for an accept, so the
    // filler occupies the backlog while the service isn't accepting. The caller owns the returned
    // descriptor and closes it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  {
    const std::string path = next_path();
    FakeService service(path, answer_normally(), /*backlog=*/0, /*accept_now=*/false);
    const int filler = fill_backlog(path);
    // The connect limit of 300 ms is far below the 5 s for the whole call, so the error must be
    // the connect time-out, which names the path, and not "daemon rpc timeout".
    vpn::DaemonBackend backend(path, vpn::DaemonTimeouts{5s, 5s, 300ms});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(json(run(backend.status())), json(failure_record("daemon connect timeout (" + path + ")")));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    ::close(filler);
  }
  {
    // The service catches up within the limit: the call goes through.
    const std::string path = next_path();
    FakeService service(path, answer_normally(), /*backlog=*/0, /*accept_now=*/false);
    const int filler = fill_backlog(path);
    vpn::DaemonBackend backend(path, vpn::DaemonTimeouts{5s, 5s, 2s});
    // Started without waiting, because this thread still has to make the service accept while the
    // call is trying to connect.
    auto pending = runtime_.start(backend.status());
    // Long enough for the first attempts to be turned away, yet well inside the 2 s connect limit.
    std::this_thread::sleep_for(200ms);
    // The queued filler is accepted first, which frees the place that a later attempt of the
    // client needs.
    service.start_accepting();
    // get() would block without a limit, so readiness is asserted first.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(json(pending.get()), json(connected_status()));
    ::close(filler);
  }
}

// ---- overlapping calls -----------------------------------------------------

TEST_F(DaemonClient, OverlappingCallsEachGetTheirOwnReply) {
  const std::string path = next_path();
  // Written by the service's script and read by the test body, hence atomic. The -1 stands for no
  // connect seen and, once cast, can't equal an expected index.
  std::atomic<int> connect_connection{-1};
  // The script needs the service it is being passed to, which doesn't exist yet when the lambda is
  // written. The pointer is filled in below, before the first call starts.
  FakeService* service_ptr = nullptr;
  // No request is answered before all three are in: the calls must overlap.
  FakeService service(path, [&](Peer& peer) -> asio::awaitable<void> {
    auto request = co_await peer.read_request();
    if (!request) co_return;
    // Holds each reply back until three requests have been read. A client that sent its calls one
    // after another would get stuck here and fail the waits below.
    if (!co_await service_ptr->wait_for_requests(3)) co_return;
    if (std::holds_alternative<ipc::request::Connect>(*request)) {
      connect_connection = peer.index();
      co_await peer.send(velk_test::frame(R"({"kind":"err","message":"connection timed out"})"));
    } else {
      vpn::VpnStatus status;
      // Writes the connection's index into bytes_rx, so the test can tell from a status which
      // connection brought it.
      status.bytes_rx = static_cast<std::uint64_t>(peer.index());
      const ipc::Response reply = ipc::response::Status{status};
      co_await peer.send(velk_test::reply_frame(reply));
    }
    co_await peer.hold_until_closed();
  });
  // Must come before the calls start, because the script follows this pointer as soon as a request
  // has been read.
  service_ptr = &service;
  vpn::DaemonBackend backend(path, kRoomy);

  vpn::VpnConfig config = vpn::OpenConnectConfig{"gw", "443", "u", "p"};
  auto connecting = runtime_.start(backend.connect(std::move(config)));
  auto first = runtime_.start(backend.status());
  auto second = runtime_.start(backend.status());
  // Waits for each call with a limit before get(), so a stuck call fails the test instead of
  // hanging it.
  for (auto* pending : {&first, &second}) ASSERT_EQ(pending->wait_for(10s), std::future_status::ready);
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);

  const auto a = first.get();
  const auto b = second.get();
  // A failed call would come back in state Error. Disconnected is the state of the status built in
  // the script, so this rules out a client-side failure record.
  EXPECT_EQ(a.state, vpn::VpnState::Disconnected) << vpn::debug_string(a);
  EXPECT_EQ(b.state, vpn::VpnState::Disconnected) << vpn::debug_string(b);
  const auto result = connecting.get();
  ASSERT_FALSE(result);
  // The err reply must reach the connect call and neither of the status calls running beside it.
  EXPECT_EQ(result.error(), "connection timed out");
  // Three connections, each reply on its own one.
  const std::set<std::uint64_t> seen{a.bytes_rx, b.bytes_rx,
                                     static_cast<std::uint64_t>(connect_connection.load())};
  // Three different indexes show that no reply was delivered twice. With the connect on 0 and the
  // statuses on 1 and 2 the set is complete; had both statuses come from connection 1, it would
  // hold two values and differ.
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(service.accepted(), 3);
}

} // namespace
