// The engine-front choice from VELKVPN_BACKEND.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/engine_front.hpp"
#include "lib/run.hpp"
#include "util/process.hpp"
#include "vpn/desktop/daemon.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace velk_lib {
namespace {

TEST(EngineFront, ChoiceFromTheVariable) {
  const struct {
    std::optional<std::string_view> value;
    EngineMode mode;
  } cases[] = {
      {std::nullopt, EngineMode::daemon},
      {"", EngineMode::daemon},
      {"inprocess", EngineMode::in_process},
      {"in_process", EngineMode::in_process},
      {"in-process", EngineMode::in_process},
      {"IN_PROCESS", EngineMode::in_process},
      {"InProcess", EngineMode::in_process},
      {"In-Process", EngineMode::in_process},
      {" inprocess", EngineMode::daemon},
      {"inprocess ", EngineMode::daemon},
      {"inprocess\n", EngineMode::daemon},
      {"in process", EngineMode::daemon},
      {"in.process", EngineMode::daemon},
      {"inprocesss", EngineMode::daemon},
      {"daemon", EngineMode::daemon},
      {"\xc4\xb0nprocess", EngineMode::daemon}, // only ASCII letters are lower-cased
      {"in\xff", EngineMode::daemon},           // not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_mode_from(c.value), c.mode) << (c.value ? std::string(*c.value) : "(unset)");
}

TEST(EngineFront, AnnouncementLines) {
  EXPECT_EQ(engine_choice_line(EngineMode::daemon), "velk: VPN backend = daemon (talking to velkvpnd)");
  const std::string in_process = engine_choice_line(EngineMode::in_process);
  EXPECT_TRUE(in_process.starts_with("velk: VPN backend = in_process (")) << in_process;
  EXPECT_TRUE(in_process.ends_with(" in-GUI; needs admin)")) << in_process;
}

} // namespace
} // namespace velk_lib

namespace velk_lib {
namespace {

TEST(EngineFront, InProcessModeCreatesTheEngineItself) {
  // Its journal lives beside the socket: keep it off this machine's /var/run.
  ::setenv("VELKVPN_SOCKET_PATH", "/tmp/velk-test-front/velkvpnd.sock", 1);
  auto front = make_engine_front(EngineMode::in_process);
  ::unsetenv("VELKVPN_SOCKET_PATH");
  vpn::in_process::journal::close();
  EXPECT_NE(dynamic_cast<vpn::in_process::InProcessBackend*>(front.get()), nullptr);
}

TEST(EngineFront, ServiceModeFixesTheSocketPathAtCreation) {
  ::setenv("VELKVPN_SOCKET_PATH", "/tmp/velk-test-no-such.sock", 1);
  auto front = make_engine_front(EngineMode::daemon);
  ::setenv("VELKVPN_SOCKET_PATH", "/tmp/velk-test-changed.sock", 1);
  auto* daemon = dynamic_cast<vpn::DaemonBackend*>(front.get());
  ::unsetenv("VELKVPN_SOCKET_PATH");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(daemon->socket_path(), "/tmp/velk-test-no-such.sock");
}

// The engine writes to its host programs' standard input (nft reads its
// rules there). A program that closes it early must cost only that write.
// Run in a child process of its own, so a fault ends the child, not the
// test; without the start-up's setting that child dies of SIGPIPE.
TEST(EngineFront, ChildClosingItsStdinEarlyDoesNotEndTheProcess) {
  for (const bool as_at_start : {true, false}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (as_at_start) ignore_broken_pipe();
      velk_lib::process::Options options;
      options.stdin_data.assign(4 * 1024 * 1024, 'x');
      options.timeout = std::chrono::seconds(10);
      auto result = velk_lib::process::run({"/bin/sh", "-c", "exec 0<&-; sleep 0.2"}, options);
      ::_exit(result && result->success() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (as_at_start) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    }
  }
}

} // namespace
} // namespace velk_lib
