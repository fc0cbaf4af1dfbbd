#include <gtest/gtest.h>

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

TEST(Process, FeedsStandardInputAndEnvironment) {
  process::Options o;
  o.stdin_data = std::string(200000, 'x');
  o.env = {"VELK_PROBE=42"};
  auto r = process::run({"sh", "-c", "wc -c; echo $VELK_PROBE"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "200000\n42\n");
}
