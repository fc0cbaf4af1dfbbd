// The connection handler against a recording engine over socket pairs: the
// request table, ordering, overlap between connections and framing faults.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "client_handler.hpp"
#include "fake_engines.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

#include <sys/stat.h>
#include <fstream>

namespace asio = boost::asio;
namespace ipc = velk_lib::vpn::ipc;
using velk_test::RecordingEngine;

namespace {

// Drives the connection handler over local socket pairs: serve() spawns handle_client on one end,
// and the test talks on the other, with typed requests through call() or with raw bytes. Two
// threads run the io_context while the test thread blocks on futures, so several connections can
// progress at once. Effects are read from the recording engine and from a stream attached to the
// service's logger. The admission tests use no socket and check the group rule and the loading of
// its setting directly.
class Handler : public ::testing::Test {
protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%v");
    // The sink list has no lock of its own, so it is changed before the threads start here and
    // after they are joined in TearDown.
    velk_lib::log::get("velkvpnd")->sinks().push_back(sink_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    work_.reset();
    // Dropping the work guard is not enough: a handler still waiting for its next frame would keep
    // run() going, and join() would hang.
    ioc_.stop();
    for (auto& t : threads_) t.join();
    auto& sinks = velk_lib::log::get("velkvpnd")->sinks();
    // The logger outlives the fixture, and the sink writes into log_ by reference, so it must be
    // taken out before log_ is destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  // A client socket whose other end is served by handle_client.
  velkvpnd::Socket serve() {
    velkvpnd::Socket client(ioc_), server(ioc_);
    asio::local::connect_pair(client, server);
    asio::co_spawn(ioc_, velkvpnd::handle_client(std::move(server), engine_, admission_), asio::detached);
    return client;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
    // the test thread, as an io thread waiting here could not run the work it waits for.
    return asio::co_spawn(ioc_, std::move(a), asio::use_future).get();
  }

  ipc::Response call(velkvpnd::Socket& s, const ipc::Request& r) {
    // The coroutine uses the captures of a temporary lambda. That is sound because the temporary
    // lives to the end of the full expression, and run() does not return before the coroutine is
    // done.
    return run([&]() -> asio::awaitable<ipc::Response> {
      auto w = co_await ipc::write_frame(s, r);
      EXPECT_TRUE(w);
      auto resp = co_await ipc::read_frame<ipc::Response>(s);
      EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
      co_return resp ? *resp : ipc::Response{ipc::response::Err{"no reply"}};
    }());
  }

  // Sends raw bytes and reports whether the handler closed the connection
  // without replying.
  bool closed_without_reply(const std::string& bytes) {
    auto s = serve();
    asio::write(s, asio::buffer(bytes));
    // Without this, a handler given half a frame would wait for the rest, and the read below would
    // wait for the handler.
    s.shutdown(asio::socket_base::shutdown_send); // the client is done sending
    return run([&]() -> asio::awaitable<bool> {
      auto resp = co_await ipc::read_frame<ipc::Response>(s);
      // Only an end of stream counts: a reply or a different read error gives false.
      co_return !resp && resp.error().is_end_of_stream();
    }());
  }

  std::string logged() {
    // The handler logs after the connection ends; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return log_.str();
  }

  asio::io_context ioc_;
  // Keeps run() from returning while no connection exists yet. It takes its executor from ioc_,
  // which must therefore be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<const velkvpnd::AdmissionSetting> admission_ =
      std::make_shared<velkvpnd::AdmissionSetting>();
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string frame(const std::string& body) {
  std::string f(4, '\0');
  // The length goes first as four bytes, highest first: a body of 300 bytes starts with 00 00 01
  // 2c.
  const auto n = static_cast<std::uint32_t>(body.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + body;
}

} // namespace

TEST_F(Handler, RequestTable) {
  auto s = serve();
  EXPECT_EQ(ipc::kind(call(s, ipc::request::Ping{})), "pong");
  EXPECT_TRUE(engine_->calls().empty()); // ping never touches the engine

  velk_lib::vpn::VpnConfig config = velk_lib::vpn::OpenConnectConfig{"gw.example", "443", "u", "p"};
  EXPECT_EQ(ipc::kind(call(s, ipc::request::Connect{config})), "ok");
  EXPECT_EQ(ipc::kind(call(s, ipc::request::Disconnect{})), "ok");
  auto status = call(s, ipc::request::Status{});
  ASSERT_TRUE(std::holds_alternative<ipc::response::Status>(status));
  EXPECT_EQ(std::get<ipc::response::Status>(status).status.bytes_rx, 7u);
  EXPECT_EQ(ipc::kind(call(s, ipc::request::SetKillSwitch{true})), "ok");
  EXPECT_EQ(ipc::kind(call(s, ipc::request::SetSplitPolicy{})), "ok");
  EXPECT_EQ(ipc::kind(call(s, ipc::request::GetSplitPolicy{})), "split_policy");
  // The handler brings the value into 10 to 300 and still answers ok: 0 and 5 reach the engine as
  // 10, 301 as 300, and 10, 60 and 300 unchanged.
  for (std::uint64_t secs : {0, 5, 10, 60, 300, 301}) {
    EXPECT_EQ(ipc::kind(call(s, ipc::request::SetConnectTimeout{secs})), "ok");
  }
  // Comparing the whole list also shows that no request caused an extra engine call and that the
  // order was kept.
  EXPECT_EQ(
      engine_->calls(),
      (std::vector<std::string>{"connect", "disconnect", "status", "set_kill_switch true", "set_split_policy",
                                "get_split_policy", "set_connect_timeout 10", "set_connect_timeout 10",
                                "set_connect_timeout 10", "set_connect_timeout 60", "set_connect_timeout 300",
                                "set_connect_timeout 300"}));

  // An engine error is an answer, and the connection goes on.
  engine_->fail = true;
  auto err = call(s, ipc::request::Disconnect{});
  ASSERT_TRUE(std::holds_alternative<ipc::response::Err>(err));
  EXPECT_EQ(std::get<ipc::response::Err>(err).message, "engine says no");
  EXPECT_EQ(ipc::kind(call(s, ipc::request::Ping{})), "pong");
}

TEST_F(Handler, SplitApplicationsBelongToThePeerWhateverTheRequestSays) {
  auto s = serve();
  // A member the reader does not know is ignored: no request names an owner.
  asio::write(
      s,
      asio::buffer(frame(
          R"({"kind":"set_split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[)"
          R"({"id":"/usr/bin/a","action":"bypass","owner":4242},{"id":"/usr/bin/b","action":"tunnel"}]}})")));
  auto reply = run([&]() -> asio::awaitable<ipc::Response> {
    auto r = co_await ipc::read_frame<ipc::Response>(s);
    co_return r ? *r : ipc::Response{ipc::response::Err{"no reply"}};
  }());
  EXPECT_EQ(ipc::kind(reply), "ok");
  const auto policy = engine_->policy();
  ASSERT_EQ(policy.apps.size(), 2u);
  // The first entry claimed owner 4242 and the second named none; both must carry the uid of the
  // connected peer.
  for (const auto& app : policy.apps) {
    EXPECT_EQ(app.owner, std::optional<std::uint32_t>(::getuid()))
        << app.id; // the socket pair's other end: us
  }
}

TEST_F(Handler, PipelinedRequestsAreAnsweredInOrder) {
  auto s = serve();
  std::string bytes = frame(R"({"kind":"status"})") + frame(R"({"kind":"ping"})") +
                      frame(R"({"enabled":false,"kind":"set_kill_switch"})");
  // All three frames go out in one write, so later requests can already be waiting while the first
  // is answered. Each has a different reply kind, so a swap would show.
  asio::write(s, asio::buffer(bytes));
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i) {
    kinds.emplace_back(ipc::kind(run([&]() -> asio::awaitable<ipc::Response> {
      auto r = co_await ipc::read_frame<ipc::Response>(s);
      co_return r ? *r : ipc::Response{ipc::response::Err{"x"}};
    }())));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "pong", "ok"}));
}

TEST_F(Handler, PingIsAnsweredWhileAnotherConnectionConnects) {
  engine_->hold_connect = true;
  auto busy = serve();
  // Written raw because call() would block until the reply, which the held connect delays.
  asio::write(busy, asio::buffer(frame(ipc::to_json_text(ipc::Request{
                        ipc::request::Connect{velk_lib::vpn::OpenConnectConfig{"gw", "443", "u", "p"}}}))));
  auto other = serve();
  EXPECT_EQ(ipc::kind(call(other, ipc::request::Ping{})), "pong");
  // Unlike ping, status goes to the same engine that is holding the connect.
  EXPECT_EQ(ipc::kind(call(other, ipc::request::Status{})), "status");
  engine_->release = true;
}

TEST_F(Handler, FramingFaultsEndOnlyThatConnection) {
  struct Case {
    std::string bytes;
    std::string log; // empty: nothing may be logged
  };
  // The first three inputs stop early and count as a client leaving, so nothing is logged. The
  // fourth announces 1,048,577 bytes and is refused on the length alone, as no body follows.
  // Strings with zero bytes are given an explicit size, since they would otherwise end at the
  // first zero.
  const Case cases[] = {
      {"", ""},                                       // connect and close
      {std::string("\0\0", 2), ""},                   // half a length field
      {frame(R"({"kind":"ping"})").substr(0, 8), ""}, // inside the body
      {std::string("\x00\x10\x00\x01", 4), "velkvpnd: client handler error: frame too large"},
      {frame("{not json"), "velkvpnd: client handler error: "},
      {frame(R"({"kind":"reboot"})"), "velkvpnd: client handler error: "},
  };
  for (const auto& c : cases) {
    // Empties the stream so that a message from the previous case cannot satisfy or spoil this
    // one.
    log_.str("");
    EXPECT_TRUE(closed_without_reply(c.bytes));
    const std::string got = logged();
    if (c.log.empty()) {
      EXPECT_EQ(got, "") << c.bytes;
    } else {
      // Looks for a part of the text, because the table gives only the start of the message for
      // the JSON faults.
      EXPECT_NE(got.find(c.log), std::string::npos) << got;
    }
  }
  // Other connections are unaffected.
  auto s = serve();
  EXPECT_EQ(ipc::kind(call(s, ipc::request::Ping{})), "pong");
}

TEST(Admission, RootAndTheConfiguredGroupOnly) {
  velkvpnd::AdmissionSetting setting;
  setting.group = 4242;
  // Root passes by uid without any group; the next two peers pass by primary group and by
  // supplementary group.
  EXPECT_TRUE(velkvpnd::admitted({0, 0, 1, {}}, setting));
  EXPECT_TRUE(velkvpnd::admitted({1000, 4242, 1, {}}, setting));
  EXPECT_TRUE(velkvpnd::admitted({1000, 1000, 1, {27, 4242}}, setting));
  EXPECT_FALSE(velkvpnd::admitted({1000, 1000, 1, {27}}, setting));
  setting.group.reset();
  // No configured group means root only: this peer has 4242 both as primary and as supplementary
  // group and is still refused.
  EXPECT_FALSE(velkvpnd::admitted({1000, 4242, 1, {4242}}, setting));
  EXPECT_TRUE(velkvpnd::admitted({0, 0, 1, {}}, setting));
}

TEST(Admission, UnreadableSupplementaryGroupsStillAdmitRootAndThePrimaryGroup) {
  velkvpnd::AdmissionSetting setting;
  setting.group = 4242;
  const std::expected<std::vector<gid_t>, std::string> unreadable =
      std::unexpected(std::string("Protocol not available"));
  struct Case {
    uid_t uid;
    gid_t gid;
    bool admitted;
  };
  // Without the list, only uid and primary gid can decide. Unknown membership counts as none, so
  // 1000/1000 is refused.
  for (const auto& c : {Case{0, 0, true}, Case{1000, 4242, true}, Case{1000, 1000, false}}) {
    const auto peer = velkvpnd::credentials_from(c.uid, c.gid, 7, unreadable);
    EXPECT_FALSE(peer.groups_known);
    EXPECT_EQ(velkvpnd::admitted(peer, setting), c.admitted) << c.uid << "/" << c.gid;
  }
  // The same ids as the refused peer, now with a readable list holding 4242, so the list alone
  // makes the difference.
  const auto known = velkvpnd::credentials_from(1000, 1000, 7, std::vector<gid_t>{27, 4242});
  EXPECT_TRUE(velkvpnd::admitted(known, setting));
}

TEST(Admission, SettingFileMustBeRootOwnedAndNotWritableByOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as someone else";
  velk_test::TempDir dir;
  const auto conf = dir / "velkvpnd.conf";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // loaded. Spaces around the sign and a trailing comment are accepted.
  std::ofstream(conf) << "# who may use the VPN\nallowed_group = 4242  # by id\n";
  ::chmod(conf.c_str(), 0644);
  EXPECT_EQ(velkvpnd::load_admission(conf).group, 4242u);
  // A missing file gives the default group name, which the checks below use as the sign that a
  // file was ignored.
  EXPECT_EQ(velkvpnd::load_admission(dir / "missing.conf").group_text, "velkvpn");
  ::chmod(conf.c_str(), 0664);
  // Write permission for the group is enough to have the file ignored.
  EXPECT_EQ(velkvpnd::load_admission(conf).group_text, "velkvpn");
  ::chmod(conf.c_str(), 0644);
  // The mode is back to 0644, so the foreign owner is the only reason left to ignore the file.
  ASSERT_EQ(::chown(conf.c_str(), 65534, 0), 0);
  EXPECT_EQ(velkvpnd::load_admission(conf).group_text, "velkvpn");
  ASSERT_EQ(::chown(conf.c_str(), 0, 0), 0);
  std::ofstream(conf) << "allowed_group=root\n";
  // A group name is resolved to its id. Here that is 0, which differs from having no group set.
  EXPECT_EQ(velkvpnd::load_admission(conf).group, 0u);
}
