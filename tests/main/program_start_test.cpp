// Program start of the shipped program without a display: the engine-front
// line comes first on standard error, whatever the log filter, and start-up
// ends with exit code 101.
#include <gtest/gtest.h>

#include "util/process.hpp"

namespace {

using velk_lib::process::Options;

constexpr const char* kDaemon = "velk: VPN backend = daemon (talking to velkvpnd)";
constexpr const char* kInProcess = "velk: VPN backend = in_process (";

struct Case {
  const char* what;
  std::vector<std::string> env;
  const char* first_line_prefix;
};

TEST(ProgramStart, NoDisplayEndsWith101AfterTheEngineFrontLine) {
  const std::vector<Case> cases = {
      {"unset", {}, kDaemon},
      {"in_process upper case", {"VELKVPN_BACKEND=IN_PROCESS"}, kInProcess},
      {"InProcess", {"VELKVPN_BACKEND=InProcess"}, kInProcess},
      {"in-process", {"VELKVPN_BACKEND=in-process"}, kInProcess},
      {"leading blank", {"VELKVPN_BACKEND= inprocess"}, kDaemon},
      {"trailing line end", {"VELKVPN_BACKEND=inprocess\n"}, kDaemon},
      {"blank for the joiner", {"VELKVPN_BACKEND=in process"}, kDaemon},
      {"extra character", {"VELKVPN_BACKEND=inprocesss"}, kDaemon},
      {"not UTF-8", {"VELKVPN_BACKEND=in\xff"}, kDaemon},
      {"log filter off", {"VELK_LOG=off"}, kDaemon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options opts;
    opts.timeout = std::chrono::seconds(20);
    opts.env = {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "VELKVPN_BACKEND="};
    // An empty VELKVPN_BACKEND stands for unset: both select the service.
    for (const auto& e : c.env) opts.env.push_back(e);
    auto out = velk_lib::process::run({VELK_PROGRAM}, opts);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, std::optional<int>(101)) << out->status_text() << "\n" << out->err;
    const std::string first = out->err.substr(0, out->err.find('\n'));
    EXPECT_TRUE(first.starts_with(c.first_line_prefix)) << first;
    EXPECT_NE(out->err.find("running the application failed"), std::string::npos) << out->err;
  }
}

} // namespace
