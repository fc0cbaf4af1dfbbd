#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "util/process.hpp"

namespace process = velk_lib::process;

TEST(Process, CapturesOutputAndStatus) {
  auto r = process::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "exit status: 3");
}

TEST(Process, ArgumentsAreNeverShellWords) {
  auto r = process::run({"printf", "%s|", "a b", "$(id)", ";rm"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm|");
}

TEST(Process, MissingProgramIsAStartFailure) {
  auto r = process::run({"velk-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("velk-no-such-program"), std::string::npos);
}

TEST(Process, TimeLimitKillsTheProgram) {
  process::Options o;
  o.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = process::run({"sleep", "30"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, TimeLimitHoldsForAProgramThatClosedItsOutput) {
  process::Options o;
  o.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = process::run({"sh", "-c", "exec sleep 30 >&- 2>&-"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, FeedsStandardInputAndEnvironment) {
  process::Options o;
  o.stdin_data = std::string(200000, 'x');
  o.env = {"VELK_PROBE=42"};
  auto r = process::run({"sh", "-c", "wc -c; echo $VELK_PROBE"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "200000\n42\n");
}

// Callers build a base environment and override entries of it: the last
// entry of a name wins, over the inherited value too, and each name is
// passed once.
TEST(Process, LaterEnvironmentEntriesReplaceEarlierOnes) {
  ::setenv("VELK_PROBE_INHERITED", "inherited", 1);
  process::Options o;
  o.env = {"VELK_PROBE=first", "VELK_PROBE_INHERITED=ours", "VELK_PROBE=", "VELK_PROBE=last"};
  auto r = process::run(
      {"sh", "-c", "echo \"$VELK_PROBE $VELK_PROBE_INHERITED\"; env | grep -c '^VELK_PROBE='"}, o);
  ::unsetenv("VELK_PROBE_INHERITED");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "last ours\n1\n");
}

// The core both the command runner and the tunnel supervisors start programs
// with: working folder, environment on top of ours, stdin from the null
// device, none of our descriptors but the three, and a pidfd to reap by.
TEST(Process, SpawnSetsFolderEnvironmentAndStreamsAndLeaksNoDescriptor) {
  const int ours = ::open("/dev/null", O_RDONLY); // deliberately not close-on-exec
  ASSERT_GE(ours, 0);
  process::SpawnRequest request{
      {"sh", "-c", "pwd; echo \"$VELK_PROBE\"; cat; ls /proc/self/fd | wc -l; echo e >&2; exit 4"},
      "/tmp",
      {{"VELK_PROBE", "a b"}},
      process::StdinMode::null_device};
  auto spawned = process::spawn(request);
  ::close(ours);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_FALSE(spawned->in);
  auto drain = [](const process::Fd& fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  };
  // 0, 1, 2 and the folder ls reads: nothing of ours.
  EXPECT_EQ(drain(spawned->out), "/tmp\na b\n4\n");
  EXPECT_EQ(drain(spawned->err), "e\n");
  auto ended = process::reap(spawned->pidfd.get(), true);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->exited);
  EXPECT_EQ((*ended)->code, 4);

  auto missing = process::spawn({{"/nonexistent/velk-program"}, {}, {}, process::StdinMode::pipe});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}
