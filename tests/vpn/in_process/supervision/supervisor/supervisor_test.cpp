// The supervisor toolkit against stand-in programs (small sh scripts): the
// line reader, the child handle, readiness, the stop sequence with its grace
// period, cancellation, back-pressure.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"

namespace asio = boost::asio;
namespace sv = velk_lib::vpn::in_process::supervisor;
using velk_lib::vpn::in_process::make_stop_signal;
using velk_lib::vpn::in_process::spawn_task;
using namespace std::chrono_literals;

namespace {

// The start() helper hands the supervisor the logger of this target and each LogCapture is given
// the same name, so the two must stay equal or the log expectations find nothing.
constexpr const char* k_target = "velk_lib::vpn::in_process::supervisor_test";

// The script is one argument after -c, so it needs no further quoting. Scripts that idle use "exec
// sleep 30": exec replaces the shell, so the child's pid is the sleeper itself and a signal to it
// leaves no orphan behind.
sv::Command sh(std::string script) {
  sv::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// Signal 0 delivers nothing and only checks that the pid exists. A failure other than ESRCH, such
// as EPERM, still means a process is there, and so does a zombie, whose pid stays taken until it
// is reaped.
bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Reaped, not a zombie: the id is free again. A killed child is reaped on
// its pidfd off the event loop, so that may finish a moment after whatever
// killed it returned.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pid is checked before the clock, so a process that is already gone gives true even with a
  // limit of zero.
  while (pid_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The judge appends while the test may be reading, hence the mutex. all() returns a copy made
// under the lock, so a caller can loop over the lines without holding it.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Ready at a line holding "READY"; a line "DEVICE name" names the device;
// the exit text names the status and the number of lines seen.
class StandInJudge final : public sv::OutputJudge {
public:
  // The judge itself is moved into the supervisor and may be destroyed with it; sharing the list
  // lets the test read the lines afterwards.
  explicit StandInJudge(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool on_line(std::string_view line) override {
    std::lock_guard lock(seen_->mutex);
    // The line is stored before the verdict is given, so the READY and DEVICE lines count in
    // exit_text() too.
    seen_->lines.emplace_back(line);
    // The prefix is 7 characters long, so "DEVICE lo" gives "lo". The rest is kept as it is,
    // spaces included: "DEVICE tun0 x" gives "tun0 x", which the test of bad names relies on.
    if (line.starts_with("DEVICE ")) device_ = line.substr(7);
    return line.find("READY") != std::string_view::npos;
  }
  // For "echo one; echo two >&2; exit 3" the result is "ended (exit status: 3) after 2 lines", so
  // a test that compares this text also checks that no line was lost before the exit was reported.
  std::string exit_text(std::string_view status) const override {
    std::lock_guard lock(seen_->mutex);
    return "ended (" + std::string(status) + ") after " + std::to_string(seen_->lines.size()) + " lines";
  }
  std::string device() const override { return device_; }

private:
  std::shared_ptr<Seen> seen_;
  std::string device_;
};

// The test's ends of a supervised run. The flags and counters are behind shared pointers because
// the callbacks keep their own copies: the Run is returned by value while the supervisor is
// already working, and references into it could dangle.
struct Run {
  velk_lib::vpn::in_process::StopSender stop;
  velk_lib::vpn::in_process::TaskHandle task;
  sv::ReadyReceiver ready;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Stays 0 when the program was never launched, since on_started is what stores the pid.
  std::shared_ptr<std::atomic<int>> started_pid = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // How often after_exit ran, and the lines the judge had seen by then.
  std::shared_ptr<std::atomic<int>> after_exits = std::make_shared<std::atomic<int>>(0);
};

Run start(velk_test::Runtime& rt, sv::Command command, std::optional<std::string> stdin_text = std::nullopt,
          std::chrono::steady_clock::duration grace = 1s) {
  Run run;
  auto stop = make_stop_signal(rt.executor());
  auto ready = sv::make_ready_channel(rt.executor());
  sv::Supervision how;
  how.log = velk_lib::log::get(k_target);
  how.prefix = "VPN(test): ";
  how.program = "standin";
  how.stdin_text = std::move(stdin_text);
  // The captures copy the shared pointers, so these callbacks stay valid even if the Run is gone
  // before the supervisor ends.
  how.on_started = [pid = run.started_pid](std::uint32_t p) { pid->store(static_cast<int>(p)); };
  how.on_ended = [ended = run.ended] { ended->store(true); };
  how.after_exit = [count = run.after_exits](const sv::OutputJudge&) { ++*count; };
  how.stop_grace = grace;
  run.stop = std::move(stop.first);
  run.ready = std::move(ready.second);
  run.task = spawn_task(rt.executor(), sv::supervise(std::move(command), std::move(how),
                                                     std::make_unique<StandInJudge>(run.seen),
                                                     std::move(stop.second), std::move(ready.first)));
  return run;
}

sv::ReadyWait wait_ready(velk_test::Runtime& rt, const Run& run, std::chrono::seconds limit = 10s) {
  // The lambda captures by reference and is a temporary, which a suspended coroutine would
  // normally outlive. It holds here because run() blocks until the result is there, and the
  // temporary lives to the end of that full expression.
  return rt.run([&]() -> asio::awaitable<sv::ReadyWait> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    co_return co_await run.ready.wait_until(deadline);
  }());
}

// Gives false when the limit passes first, so a supervisor that hangs fails its test instead of
// blocking it. Tests wait here before they look at what is set on the way out, such as ended and
// the last log lines.
bool wait_task(velk_test::Runtime& rt, const Run& run, std::chrono::seconds limit = 10s) {
  return rt.run([&]() -> asio::awaitable<bool> { co_return co_await run.task.wait_for(limit); }());
}

} // namespace

TEST(LineSplitter, SplitsAtLineFeedsAndRepairsText) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // One carriage return before a line feed is dropped, so "a\r\r\n" keeps one; without a line feed
  // it stays. Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two. In
  // the "split " case the first two chunks yield nothing, the third completes "split across
  // reads", and "last" waits for finish().
  const std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"cr\r\nlf\n"}, {"cr", "lf"}},
      {{"split ", "across", " reads\nlast"}, {"split across reads", "last"}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"\n\n"}, {"", ""}},
      {{"bad \xff\xfe bytes\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}},
      {{"no line feed\r"}, {"no line feed\r"}},
  };
  for (const auto& c : cases) {
    sv::LineSplitter splitter;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) got.push_back(std::move(line));
    }
    // finish() gives the unterminated rest, or nothing when the input ended with a line feed:
    // "one\ntwo\n" is two lines, with no empty third.
    if (auto last = splitter.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << c.chunks.front();
  }
}

TEST(LineSplitter, CutsOverlongLines) {
  sv::LineSplitter splitter;
  // Without any line feed, feed() must still hand out two full pieces at once and keep just the 10
  // bytes left over, so a program that never ends its line cannot make the buffer grow without
  // bound.
  const std::string big(sv::k_max_line_bytes * 2 + 10, 'x');
  const auto lines = splitter.feed(big);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), sv::k_max_line_bytes);
  EXPECT_EQ(splitter.finish(), std::string(10, 'x'));
}

TEST(Child, ReportsHowTheProgramEnded) {
  velk_test::Runtime rt;
  struct Case {
    std::string script;
    std::string status;
  };
  // "$$" is the shell's own pid, so the signal ends the direct child and shows up in its wait
  // status, rather than as an exit code passed on by a parent shell.
  for (const Case& c : std::vector<Case>{{"exit 3", "exit status: 3"},
                                         {"exit 0", "exit status: 0"},
                                         {"kill -9 $$", "signal: 9 (SIGKILL)"},
                                         {"kill -TERM $$", "signal: 15 (SIGTERM)"}}) {
    auto status = rt.run([&]() -> asio::awaitable<std::string> {
      auto child =
          sv::Child::spawn(co_await asio::this_coro::executor, sh(c.script), sv::StdinMode::null_device);
      // A coroutine cannot use ASSERT_ macros, as they contain a plain return. The launch error is
      // returned as text instead and shows up in the comparison below.
      if (!child) co_return "spawn: " + child.error();
      co_return sv::describe(co_await child->wait());
    }());
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(Child, LaunchFailureIsTheSystemText) {
  velk_test::Runtime rt;
  // An absolute path and a name searched on PATH must fail alike: spawn() itself returns the
  // error, with the bare system text. The supervisor adds the program's name later.
  sv::Command missing;
  missing.program = "/nonexistent/velk-standin";
  auto child = sv::Child::spawn(rt.executor(), missing, sv::StdinMode::null_device);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
  missing.program = "velk-no-such-program-on-path";
  auto searched = sv::Child::spawn(rt.executor(), missing, sv::StdinMode::null_device);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error(), "No such file or directory");
}

TEST(Child, GetsEnvironmentFolderAndNoStrayDescriptors) {
  velk_test::Runtime rt;
  velk_test::TempDir dir;
  // A descriptor of ours without close-on-exec must not reach the program.
  const int stray = ::dup(2);
  // dup() returns the lowest free number with close-on-exec clear. Below 3 it would be a standard
  // stream, which the program has open anyway, and the check in the script would mean nothing.
  ASSERT_GE(stray, 3);
  auto command =
      sh("echo \"var=$VELK_TEST_VAR\"; echo \"cwd=$(pwd)\"; "
         "if [ -e /proc/self/fd/" +
         std::to_string(stray) + " ]; then echo leaked; else echo closed; fi");
  command.env = {{"VELK_TEST_VAR", "v1"}, {"HOME", "/velk-home"}};
  command.cwd = dir.path();
  auto out = rt.run([&]() -> asio::awaitable<std::string> {
    auto child = sv::Child::spawn(co_await asio::this_coro::executor, command, sv::StdinMode::null_device);
    if (!child) co_return "spawn: " + child.error();
    auto pipe = child->take_stdout();
    std::string text;
    std::array<char, 512> buf;
    for (;;) {
      // as_tuple turns the end of the pipe into an error code instead of an exception. Bytes are
      // appended before the code is checked, so none that came with it are lost. Reading to the
      // end before wait() also keeps a program from blocking on a full pipe.
      auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      text.append(buf.data(), n);
      if (ec) break;
    }
    (void)co_await child->wait();
    co_return text;
  }());
  ::close(stray);
  // The shell reports the resolved folder, so the expected path is made canonical in case the
  // temporary directory is reached through a symbolic link.
  EXPECT_EQ(out, "var=v1\ncwd=" + std::filesystem::canonical(dir.path()).string() + "\nclosed\n");
}

TEST(Child, DestroyingItKillsAndReapsTheProgram) {
  velk_test::Runtime rt;
  pid_t pid = 0;
  {
    auto child = sv::Child::spawn(rt.executor(), sh("exec sleep 30"), sv::StdinMode::null_device);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // Alive here, and with 30 s of sleep ahead, the program can be gone within 2 s only because
    // the end of this scope destroyed its handle; nothing calls wait().
    ASSERT_TRUE(pid_alive(pid));
  }
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(2)));
}

TEST(Supervise, ReadyThenStopEndsCleanly) {
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target});
  // The two lines go to different pipes, so this also shows that a READY on standard error counts.
  auto run = start(rt, sh("echo starting; echo READY >&2; exec sleep 30"));
  auto ready = wait_ready(rt, run);
  ASSERT_EQ(ready.kind, sv::ReadyWait::Kind::ready) << ready.error;
  EXPECT_EQ(ready.device, ""); // it holds no TUN device
  const pid_t pid = run.started_pid->load();
  ASSERT_GT(pid, 0);
  // Readiness is a report, not an end: the task goes on supervising until the program exits, a
  // stop is sent or it is aborted.
  EXPECT_FALSE(run.task.is_finished());
  run.stop.send();
  ASSERT_TRUE(wait_task(rt, run));
  EXPECT_TRUE(run.ended->load());
  // Checked once, without polling: after an orderly stop the program has been reaped by the time
  // the task ends. The abort test below has no such promise and uses gone_within().
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(logs.has("info VPN(test): starting"));
  EXPECT_TRUE(logs.has("info VPN(test): READY"));
  EXPECT_TRUE(logs.has("info VPN(test): stop requested — terminating standin"));
  EXPECT_TRUE(logs.has("info VPN(test): exited cleanly after SIGTERM"));
  EXPECT_EQ(run.after_exits->load(), 1);
}

// What the program writes while it stops (and what it wrote before but was
// not read yet) is logged, not dropped with the pipes.
TEST(Supervise, LinesWrittenWhileStoppingAreLogged) {
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target});
  // A shell runs its trap only after the current foreground command ends. The short sleep keeps
  // that delay near 0.1 s, well inside the 1 s grace, so the program exits by itself and is not
  // killed.
  auto run = start(rt, sh("trap 'echo closing down; exit 0' TERM; echo READY; while :; do sleep 0.1; done"));
  ASSERT_EQ(wait_ready(rt, run).kind, sv::ReadyWait::Kind::ready);
  run.stop.send();
  ASSERT_TRUE(wait_task(rt, run));
  EXPECT_TRUE(logs.has("info VPN(test): closing down"));
  EXPECT_TRUE(logs.has("info VPN(test): exited cleanly after SIGTERM"));
}

TEST(Supervise, ProgramIgnoringSigtermIsKilledAfterTheGrace) {
  velk_test::Runtime rt;
  velk_test::LogCapture logs({k_target});
  auto run =
      start(rt, sh("trap '' TERM; echo READY; while :; do sleep 0.2; done"), std::nullopt, sv::k_stop_grace);
  ASSERT_EQ(wait_ready(rt, run).kind, sv::ReadyWait::Kind::ready);
  const pid_t pid = run.started_pid->load();
  // Taken before the request is sent, so the measured time cannot come out shorter than the grace
  // the program was given.
  const auto before = std::chrono::steady_clock::now();
  run.stop.send();
  ASSERT_TRUE(wait_task(rt, run, 15s));
  const auto took = std::chrono::steady_clock::now() - before;
  // The lower bound shows that the program got its whole grace, the upper one leaves 2 s for the
  // kill and the reaping.
  EXPECT_GE(took, sv::k_stop_grace);
  EXPECT_LT(took, sv::k_stop_grace + 2s);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(logs.has("warning VPN(test): SIGTERM grace expired — killing"));
  EXPECT_FALSE(logs.has("exited cleanly after SIGTERM"));
  EXPECT_TRUE(run.ended->load());
}

TEST(Supervise, StopBeforeReadyClosesTheReadyChannel) {
  velk_test::Runtime rt;
  auto run = start(rt, sh("exec sleep 30"));
  // Stop at once: the supervisor sees the request before any output.
  run.stop.send();
  auto ready = wait_ready(rt, run);
  // A stop that was asked for is no failure: the waiter sees the channel closed, without an error
  // text. The program had been launched, so on_ended must run all the same.
  EXPECT_EQ(ready.kind, sv::ReadyWait::Kind::closed);
  ASSERT_TRUE(wait_task(rt, run));
  EXPECT_TRUE(run.ended->load());
}

TEST(Supervise, OutcomesOfAProgramThatEnds) {
  velk_test::Runtime rt;
  struct Case {
    std::string script;
    sv::ReadyWait::Kind kind;
    std::string error;
    std::string log;
  };
  // Before readiness an exit is always a failure, even with status 0. The unterminated "no line
  // feed" still counts as one line. After READY the channel has already given its answer, so the
  // exit status goes to the log as a warning instead.
  const std::vector<Case> cases = {
      {"echo one; echo two >&2; exit 3", sv::ReadyWait::Kind::failed, "ended (exit status: 3) after 2 lines",
       ""},
      {"printf 'no line feed'; kill -9 $$", sv::ReadyWait::Kind::failed,
       "ended (signal: 9 (SIGKILL)) after 1 lines", ""},
      {"exit 0", sv::ReadyWait::Kind::failed, "ended (exit status: 0) after 0 lines", ""},
      {"echo READY; exit 4", sv::ReadyWait::Kind::ready, "",
       "warning VPN(test): process exited (exit status: 4)"},
  };
  for (const auto& c : cases) {
    velk_test::LogCapture logs({k_target});
    auto run = start(rt, sh(c.script));
    auto ready = wait_ready(rt, run);
    EXPECT_EQ(ready.kind, c.kind) << c.script;
    EXPECT_EQ(ready.error, c.error) << c.script;
    ASSERT_TRUE(wait_task(rt, run)) << c.script;
    EXPECT_TRUE(run.ended->load());
    EXPECT_EQ(run.after_exits->load(), 1) << c.script;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << logs.text();
    }
  }
}

TEST(Supervise, LaunchFailureGoesToTheReadyChannel) {
  velk_test::Runtime rt;
  sv::Command missing;
  missing.program = "/nonexistent/velk-standin";
  auto run = start(rt, missing);
  auto ready = wait_ready(rt, run);
  EXPECT_EQ(ready.kind, sv::ReadyWait::Kind::failed);
  // The message names the program by Supervision::program ("standin"), not by the path that was
  // tried.
  EXPECT_EQ(ready.error, "failed to launch standin: No such file or directory");
  ASSERT_TRUE(wait_task(rt, run));
  EXPECT_EQ(run.started_pid->load(), 0); // no pidfile for a program that never ran
  EXPECT_FALSE(run.ended->load());
  EXPECT_EQ(run.after_exits->load(), 0); // nothing it could have left
}

TEST(Supervise, EveryLineArrivesInOrderThroughAFullChannel) {
  velk_test::Runtime rt;
  // The numbers tell the pipes apart: up to 3000 is standard output, above that standard error.
  auto run = start(rt, sh("seq 1 3000; seq 3001 3500 >&2; exit 0"));
  auto ready = wait_ready(rt, run, 30s);
  // The exit is reported only after both pipes are drained; otherwise the count in this text would
  // fall short of 3500.
  EXPECT_EQ(ready.error, "ended (exit status: 0) after 3500 lines");
  ASSERT_TRUE(wait_task(rt, run));
  auto lines = run.seen->all();
  ASSERT_EQ(lines.size(), 3500u);
  // Each pipe's lines keep their order.
  int last_out = 0, last_err = 3000;
  for (const auto& line : lines) {
    const int n = std::stoi(line);
    int& last = n <= 3000 ? last_out : last_err;
    // Each pipe must continue exactly one above its last number, starting at 1 and 3001, so a
    // lost, doubled or swapped line fails here. How the two pipes interleave is left open.
    EXPECT_EQ(n, last + 1);
    last = n;
  }
}

TEST(Supervise, PasswordArrivesOnStandardInput) {
  velk_test::Runtime rt;
  // The shell's read takes input up to a line feed, so the text passed in must carry its own; the
  // program sees "s3cret" without it.
  auto run = start(rt, sh("read p; echo \"got=$p\"; echo READY; exec sleep 30"), std::string("s3cret\n"));
  ASSERT_EQ(wait_ready(rt, run).kind, sv::ReadyWait::Kind::ready);
  EXPECT_EQ(run.seen->all().front(), "got=s3cret");
  run.stop.send();
  EXPECT_TRUE(wait_task(rt, run));
}

TEST(Supervise, AbortingTheTaskKillsTheProgram) {
  velk_test::Runtime rt;
  auto run = start(rt, sh("echo READY; exec sleep 30"));
  ASSERT_EQ(wait_ready(rt, run).kind, sv::ReadyWait::Kind::ready);
  const pid_t pid = run.started_pid->load();
  // Unlike a stop request, an abort gives no grace: the program is killed as the supervisor is
  // torn down.
  run.task.abort();
  ASSERT_TRUE(wait_task(rt, run, 5s));
  EXPECT_TRUE(gone_within(pid, 2s));
  // An aborted supervisor never reaches its end: the pidfile stays for the
  // start-up reaping. What a dead program leaves is removed all the same.
  EXPECT_FALSE(run.ended->load());
  EXPECT_EQ(run.after_exits->load(), 1);
}

// The device a judge names is taken only for a TUN device the program holds
// open; the stand-in holds none, so naming one fails the bring-up.
TEST(Supervise, NamedDeviceMustBeATunDeviceTheProgramHolds) {
  velk_test::Runtime rt;
  struct Case {
    std::string device;
    std::string error;
  };
  // "lo" exists but is no TUN device, and a missing device gets the same text. "tun0 x" fails the
  // name check, whose message does not repeat the name.
  const std::vector<Case> cases = {
      {"lo", "standin named \"lo\" as its tunnel device, but that is not a TUN device; not using it"},
      {"velknone9",
       "standin named \"velknone9\" as its tunnel device, but that is not a TUN device; not using it"},
      {"tun0 x", "standin named a tunnel device that is not a plain interface name; not using it"},
  };
  for (const auto& c : cases) {
    // DEVICE comes before READY, so the judge already holds the name when it reports readiness.
    auto run = start(rt, sh("echo 'DEVICE " + c.device + "'; echo READY; exec sleep 30"));
    auto ready = wait_ready(rt, run);
    EXPECT_EQ(ready.kind, sv::ReadyWait::Kind::failed) << c.device;
    EXPECT_EQ(ready.error, c.error);
    run.task.abort();
    ASSERT_TRUE(wait_task(rt, run, 5s));
  }
}

TEST(ReadyChannel, TimesOutAtTheDeadline) {
  velk_test::Runtime rt;
  auto channel = sv::make_ready_channel(rt.executor());
  const auto before = std::chrono::steady_clock::now();
  auto wait = rt.run([&]() -> asio::awaitable<sv::ReadyWait> {
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    co_return co_await channel.second.wait_until(deadline);
  }());
  EXPECT_EQ(wait.kind, sv::ReadyWait::Kind::timed_out);
  // The clock was read before the deadline was computed, so a wait that ran its full time cannot
  // measure less than 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  // A report that came before the wait is still there.
  channel.first.send(sv::Ready{"tun3"});
  // This deadline has passed by the time of the wait, so a report already queued must win over the
  // time-out. It also shows that a wait that timed out leaves the channel usable.
  wait = rt.run([&]() -> asio::awaitable<sv::ReadyWait> {
    co_return co_await channel.second.wait_until(std::chrono::steady_clock::now());
  }());
  EXPECT_EQ(wait.kind, sv::ReadyWait::Kind::ready);
  EXPECT_EQ(wait.device, "tun3");
}
