// The engine's side of a Shadowsocks connection, without the system: the
// service document, prepare, the exit-error channel, the service task and the
// bring-up with stand-ins for the service, routes and DNS.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "vpn/in_process/tunnels/shadowsocks/ss.hpp"

using namespace velk_lib::vpn;
using namespace velk_lib::vpn::in_process;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

SsConfig config_for(std::string server, std::string method = "chacha20-ietf-poly1305") {
  SsConfig c;
  c.server = std::move(server);
  c.server_port = 8388;
  c.method = std::move(method);
  c.password = "s3cret-pw";
  c.dns = {*velk_lib::net::parse_ip("1.1.1.1"), *velk_lib::net::parse_ip("9.9.9.9")};
  return c;
}

// Dereferences the parse result unchecked, so the text must be a valid address literal.
velk_lib::net::IpAddress ip(const char* text) { return *velk_lib::net::parse_ip(text); }

// Makes a resolver that gives the same answer for every name and port. The answer is copied into
// it, but the counter is a plain pointer and must outlive the resolver. An empty answer is a
// successful lookup without addresses, which prepare reports differently from a failed lookup.
ss::Resolver fixed(std::vector<velk_lib::net::IpAddress> answer, int* calls = nullptr) {
  return [answer, calls](const std::string&,
                         std::uint16_t) -> std::expected<std::vector<velk_lib::net::IpAddress>, std::string> {
    if (calls) ++*calls;
    return answer;
  };
}

// Two threads run the coroutines under test; tasks they leave running (an
// aborted service winding down) do not hold the runtime up.
using Runtime = velk_test::Runtime;

// Starts the coroutine on the runtime's threads and blocks the test thread for its result. The 10
// s limit turns a coroutine that hangs into an exception, so one stuck test does not stall the
// whole run.
template <typename T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  auto future = runtime.start(std::move(task));
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
  return future.get();
}

} // namespace

TEST(SsPrepare, WritesTheServiceDocumentSortedAndCompact) {
  // An exact string comparison: keys in alphabetical order, no whitespace, and the host name as
  // configured, not an address. The DNS servers of the configuration do not appear, since the
  // engine installs them and not the service.
  EXPECT_EQ(ss::service_document(config_for("vpn.example.org")),
            R"({"locals":[{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.255.0.2/24",)"
            R"("tun_interface_destination":"10.255.0.1/24","tun_interface_name":"velkss0"}],)"
            R"("servers":[{"method":"chacha20-ietf-poly1305","mode":"tcp_and_udp","password":"s3cret-pw",)"
            R"("server":"vpn.example.org","server_port":8388}]})");
}

TEST(SsPrepare, TakesAnAddressAsItIsAndLogsTheSteps) {
  velk_test::LogCapture log({"velk_lib::vpn::in_process::ss"}, {.with_target = true, .debug = true});
  int calls = 0;
  // The resolver would answer with an empty list, which is an error for a name, so success already
  // shows it was not needed; the counter confirms it.
  auto prepared = ss::prepare(config_for("10.77.2.2"), fixed({}, &calls));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(prepared->server_address, ip("10.77.2.2"));
  EXPECT_EQ(prepared->device, "velkss0");
  EXPECT_EQ(prepared->dns, config_for("x").dns);
  ASSERT_EQ(prepared->service_config->server_count(), 1u);
  EXPECT_EQ(prepared->service_config->local_count(), 1u);
  EXPECT_EQ(prepared->service_config->locals[0].interface_name, "velkss0");

  EXPECT_TRUE(
      log.has("info velk_lib::vpn::in_process::ss VPN(ss): prepare — server=10.77.2.2:8388 "
              "method=chacha20-ietf-poly1305 iface=velkss0 addr=10.255.0.2/24"));
  EXPECT_TRUE(log.has("VPN(ss): resolved 10.77.2.2 -> 10.77.2.2"));
  EXPECT_TRUE(log.has("VPN(ss): config parsed ok — 1 server(s), 1 local(s)"));
  // The capture includes debug messages, so the check covers the detailed steps too.
  EXPECT_EQ(log.text().find("s3cret-pw"), std::string::npos) << "the password reached the log";
}

TEST(SsPrepare, ResolvesAHostNameOnceAndKeepsTheName) {
  velk_test::LogCapture log({"velk_lib::vpn::in_process::ss"}, {.with_target = true, .debug = true});
  int calls = 0;
  auto prepared =
      ss::prepare(config_for("vpn.example.org"), fixed({ip("fd77:2::2"), ip("10.77.2.2")}, &calls));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(prepared->server_address, ip("fd77:2::2")); // the first answer, IPv6 or not
  // The service configuration keeps the name in host and carries the looked-up address beside it
  // in pinned_address.
  const auto& server = prepared->service_config->servers[0];
  EXPECT_EQ(server.host, "vpn.example.org");
  // The service uses the same address instead of looking the name up again.
  EXPECT_EQ(server.pinned_address, ip("fd77:2::2"));
  EXPECT_TRUE(log.has("VPN(ss): resolved vpn.example.org -> fd77:2::2"));
}

// Each row stops prepare at a different check, and the whole text is compared because it reaches
// the user unchanged through the connect error.
TEST(SsPrepare, Failures) {
  struct Row {
    SsConfig config;
    ss::Resolver resolve;
    std::string error;
  };
  const auto failing =
      [](const std::string&,
         std::uint16_t) -> std::expected<std::vector<velk_lib::net::IpAddress>, std::string> {
    return std::unexpected("Name or service not known");
  };
  // The first two rows end at the lookup: one resolver fails, the other succeeds with no address.
  // The last two use an address literal, so the empty resolver plays no part and the method check
  // is reached. There aes-256-cfb is recognised but refused, while rot13 is not known at all.
  const Row rows[] = {
      {config_for("nowhere.example"), failing, "resolve nowhere.example: Name or service not known"},
      {config_for("empty.example"), fixed({}), "no address for empty.example"},
      {config_for("10.77.2.2", "aes-256-cfb"), fixed({}),
       R"(shadowsocks config: servers[0].method: method "aes-256-cfb" is not supported (only AEAD methods are))"},
      {config_for("10.77.2.2", "rot13"), fixed({}),
       R"(shadowsocks config: servers[0].method: unknown method "rot13")"},
  };
  for (const auto& row : rows) {
    auto prepared = ss::prepare(row.config, row.resolve);
    ASSERT_FALSE(prepared) << row.error;
    EXPECT_EQ(prepared.error(), row.error);
  }
  // Server and method are valid here, so the empty password is the first thing to be refused.
  auto no_password = config_for("10.77.2.2");
  no_password.password.clear();
  EXPECT_EQ(ss::prepare(no_password).error(), "shadowsocks config: servers[0].password: must not be empty");
}

TEST(SsExitChannel, CarriesOneTextOrClosesEmpty) {
  {
    // The channel works once: send() is called on a moved sender, which is used up by it.
    auto [sender, receiver] = ss::make_exit_error_channel();
    EXPECT_FALSE(receiver.closed());
    std::move(sender).send("tun device velkss0: busy");
    // Closed does not mean empty. After a send the channel is closed with the text still waiting,
    // so a reader has to call try_take() to tell an error from a clean end.
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.try_take(), "tun device velkss0: busy");
    // The first try_take() moved the text out, so a second one finds nothing.
    EXPECT_EQ(receiver.try_take(), std::nullopt);
  }
  {
    // Kept as a pair so that one half can be moved into an inner scope and destroyed there while
    // the other lives on.
    auto channel = ss::make_exit_error_channel();
    { auto gone = std::move(channel.first); }
    // A sender destroyed without sending closes the channel with no text, which is how a clean end
    // is told from a service that is still running.
    EXPECT_TRUE(channel.second.closed());
    EXPECT_EQ(channel.second.try_take(), std::nullopt);
  }
  {
    auto channel = ss::make_exit_error_channel();
    { auto receiver = std::move(channel.second); }
    std::move(channel.first).send("nobody listens"); // no error
  }
}

TEST(SsServiceTask, ReportsAnErrorOrACleanEnd) {
  Runtime io(2);
  velk_test::LogCapture log({"velk_lib::vpn::in_process::backend"}, {.with_target = true, .debug = true});
  // A default configuration is enough, since the runners below ignore it.
  auto config = std::make_shared<const ss::ServiceConfig>();
  {
    auto [sender, receiver] = ss::make_exit_error_channel();
    ss::ServiceRunner failing =
        [](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::unexpected(std::string("read from velkss0: gone"));
    };
    // run_on returns after the task has finished, so the receiver can be read at once without
    // waiting.
    run_on(io, ss::service_task(config, std::move(sender), failing));
    EXPECT_EQ(receiver.try_take(), "read from velkss0: gone");
    EXPECT_FALSE(log.has("ended cleanly"));
  }
  {
    auto [sender, receiver] = ss::make_exit_error_channel();
    ss::ServiceRunner clean =
        [](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
    run_on(io, ss::service_task(config, std::move(sender), clean));
    // For a clean end the task sends nothing; the channel closes empty and the log line is the
    // only other trace.
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.try_take(), std::nullopt);
    EXPECT_TRUE(log.has("info velk_lib::vpn::in_process::backend VPN(ss): run_local ended cleanly"));
  }
}

namespace {

// A service stand-in that runs until aborted, noting that it was.
struct ForeverService {
  // Shared with the runner, so the flag stays valid for a service still winding down after this
  // object is gone.
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  ss::ServiceRunner runner() const {
    // The coroutine reaches flag through the lambda object, so the runner has to stay alive for as
    // long as its coroutine runs.
    return [flag = aborted](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
      // Far longer than any test runs, so in practice only an abort ends the wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        // An abort cancels the wait, and use_awaitable delivers that as an exception; the handler
        // sets the flag when it arrives.
        co_await forever.async_wait(asio::use_awaitable);
      } catch (...) {
        *flag = true;
        // Passed on so that the cancelled service does not look like one that ended cleanly.
        throw;
      }
      co_return std::expected<void, std::string>{};
    };
  }
};

struct SsBringUp : ::testing::Test {
  Runtime io{2};
  std::vector<std::string> calls;
  // The hooks may run on either runtime thread and the undo steps on the test thread, so they take
  // this lock before touching calls.
  std::mutex mutex;

  ss::BringUpHooks hooks(ss::ServiceRunner runner, bool routes_ok = true, bool dns_ok = true) {
    ss::BringUpHooks h;
    h.resolve = fixed({ip("10.77.2.2")});
    h.runner = std::move(runner);
    // Each successful start waits this long to see whether the service ends, so it is kept short.
    // The value also appears in the expected "[3/6] waiting 100ms" line.
    h.device_wait = 100ms;
    h.install_routes = [this, routes_ok](const std::string& device, const velk_lib::net::IpAddress& server,
                                         const SplitRoutes& routes) -> std::optional<UndoStep> {
      std::lock_guard lock(mutex);
      calls.push_back("routes " + device + " " + velk_lib::net::to_string(server) +
                      (routes.full_tunnel ? " full" : ""));
      // The call is recorded before this return, so a failed install still shows in calls. No undo
      // step is how a hook reports that it may have failed.
      if (!routes_ok) return std::nullopt;
      return UndoStep([this] {
        std::lock_guard lock(mutex);
        calls.push_back("undo routes");
      });
    };
    h.install_dns =
        [this, dns_ok](const std::vector<velk_lib::net::IpAddress>& servers) -> std::optional<UndoStep> {
      std::lock_guard lock(mutex);
      calls.push_back("dns " + std::to_string(servers.size()));
      if (!dns_ok) return std::nullopt;
      return UndoStep([this] {
        std::lock_guard lock(mutex);
        calls.push_back("undo dns");
      });
    };
    return h;
  }

  // The deadline is now plus left, so a negative value gives one that has already passed.
  // full_tunnel is set for every start, which is why the recorded routes end in " full".
  BringUpResult start(SsConfig config, ss::BringUpHooks h, std::chrono::steady_clock::duration left = 30s) {
    SplitRoutes routes;
    routes.full_tunnel = true;
    return run_on(io, ss::start(std::move(config), routes, std::chrono::steady_clock::now() + left,
                                io.executor(), std::move(h)));
  }
};

} // namespace

TEST_F(SsBringUp, ARunningServiceGetsRoutesAndDns) {
  velk_test::LogCapture log({"velk_lib::vpn::in_process::backend"}, {.with_target = true, .debug = true});
  ForeverService service;
  auto started = start(config_for("10.77.2.2"), hooks(service.runner()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device, "velkss0");
  EXPECT_FALSE(started->stop); // no stop signal: teardown aborts the service task
  // The full list is compared: routes come before DNS, and each is installed exactly once.
  EXPECT_EQ(calls, (std::vector<std::string>{"routes velkss0 10.77.2.2 full", "dns 2"}));
  for (const char* line : {
           "info velk_lib::vpn::in_process::backend VPN(ss): [1/6] preparing config",
           "VPN(ss): [2/6] spawning run_local task",
           "VPN(ss): [3/6] waiting 100ms for TUN 'velkss0' to come up",
           "VPN(ss): [4/6] TUN service still running, installing routing",
           "VPN(ss): [5/6] routing installed (iface=velkss0 server_ip=10.77.2.2)",
           "VPN(ss): [6/6] DNS installed ([1.1.1.1, 9.9.9.9]); done",
           "VPN(ss): startup complete — connected",
       })
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();

  // Teardown: abort the task, undo last-first.
  EXPECT_FALSE(started->task.is_finished());
  // The task is aborted first and then the undo steps run, without waiting in between; the wait
  // for the task follows.
  started->task.abort();
  started->undo.run_all();
  // The lambda captures nothing and takes the handle as a parameter, so the coroutine holds its
  // own copy and does not depend on the temporary lambda object.
  run_on(io, [](TaskHandle task) -> asio::awaitable<int> {
    co_await task.wait_for(3s);
    co_return 0;
  }(started->task));
  EXPECT_TRUE(started->task.is_finished());
  EXPECT_TRUE(*service.aborted);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"routes velkss0 10.77.2.2 full", "dns 2", "undo dns", "undo routes"}));
}

TEST_F(SsBringUp, RoutesAndDnsThatFailOnlyWarn) {
  velk_test::LogCapture log({"velk_lib::vpn::in_process::backend"}, {.with_target = true, .debug = true});
  ForeverService service;
  auto started = start(config_for("10.77.2.2"), hooks(service.runner(), false, false));
  ASSERT_TRUE(started) << started.error();
  // A hook that returns no undo adds no step, so there is nothing to reverse, yet the connect
  // still succeeds.
  EXPECT_TRUE(started->undo.empty());
  EXPECT_TRUE(
      log.has("warning velk_lib::vpn::in_process::backend VPN(ss): [5/6] routing install returned no undo "
              "(may have failed)"));
  EXPECT_TRUE(
      log.has("warning velk_lib::vpn::in_process::backend VPN(ss): [6/6] DNS install returned no undo "
              "(may have failed)"));
  started->task.abort();

  auto no_dns = config_for("10.77.2.2");
  no_dns.dns.clear();
  ForeverService other;
  auto plain = start(no_dns, hooks(other.runner()));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(log.has("VPN(ss): [6/6] no DNS overrides; done"));
  // By now calls holds routes, "dns 2", routes: the first two from the failed installs, the last
  // from this start. A DNS call for the empty list would have put "dns 0" at the end.
  EXPECT_EQ(calls.back(), "routes velkss0 10.77.2.2 full"); // no DNS call
  plain->task.abort();
  // Waits for both aborted services before the test ends.
  run_on(io, [](TaskHandle a, TaskHandle b) -> asio::awaitable<int> {
    co_await a.wait_for(3s);
    co_await b.wait_for(3s);
    co_return 0;
  }(started->task, plain->task));
}

TEST_F(SsBringUp, AServiceThatEndsWithinTheWaitFailsTheConnect) {
  struct Row {
    ss::ServiceRunner runner;
    std::string error;
  };
  // The three ways a service can end early: with an error, cleanly, and by an exception. A clean
  // end also fails the connect, because a service that has ended carries no traffic.
  const Row rows[] = {
      {[](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
         co_return std::unexpected(std::string("tun device velkss0: cannot create the device: busy"));
       },
       "shadowsocks service failed: tun device velkss0: cannot create the device: busy"},
      {[](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
         co_return std::expected<void, std::string>{};
       },
       "shadowsocks service exited immediately with no error"},
      {[](const ss::ServiceConfig&) -> asio::awaitable<std::expected<void, std::string>> {
         throw std::runtime_error("relay table corrupted");
         co_return std::expected<void, std::string>{};
       },
       "shadowsocks service panicked: relay table corrupted"},
  };
  for (const auto& row : rows) {
    velk_test::LogCapture log({"velk_lib::vpn::in_process::backend"}, {.with_target = true, .debug = true});
    // All rows share one fixture, so the list is emptied to judge each row alone.
    calls.clear();
    auto started = start(config_for("10.77.2.2"), hooks(row.runner));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    EXPECT_TRUE(log.has("error velk_lib::vpn::in_process::backend VPN(ss): startup failed — " + row.error));
    EXPECT_TRUE(calls.empty()) << "routes or DNS touched for a failed service";
  }
}

TEST_F(SsBringUp, NoTimeLeftAbortsBeforeWaiting) {
  velk_test::LogCapture log({"velk_lib::vpn::in_process::backend"}, {.with_target = true, .debug = true});
  ForeverService service;
  // The deadline is one second in the past when start() is called.
  auto started = start(config_for("10.77.2.2"), hooks(service.runner()), -1s);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "connection timed out before the shadowsocks TUN came up");
  // Step 3 announces the wait for the device, so its absence shows that the deadline is checked
  // before waiting.
  EXPECT_FALSE(log.has("[3/6]"));
  EXPECT_TRUE(calls.empty());
  // The service task was started and then aborted at once.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!*service.aborted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // start() returns without waiting for the aborted task to unwind, so the flag is polled for up
  // to 3 s before this check.
  EXPECT_TRUE(*service.aborted);
}

TEST_F(SsBringUp, PrepareFailuresComeBackUnchanged) {
  ForeverService service;
  auto started = start(config_for("10.77.2.2", "aes-256-cfb"), hooks(service.runner()));
  ASSERT_FALSE(started);
  // The error keeps prepare's own prefix and is not wrapped as "shadowsocks service failed".
  EXPECT_TRUE(started.error().starts_with("shadowsocks config: ")) << started.error();
  EXPECT_TRUE(calls.empty());
}
