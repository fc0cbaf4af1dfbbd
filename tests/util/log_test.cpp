/*
 * Checks how a filter text and a target name give a log level, and that loggers already handed out
 * follow a later init. The first test asks level_for directly; the second depends on the order of
 * its calls, since init changes loggers that exist.
 */
#include <gtest/gtest.h>

#include "util/log.hpp"

using spdlog::level::level_enum;
using velk_lib::log::level_for;

// A directive also covers targets below its name, the longest name wins wherever it stands in the
// list, and info applies when nothing fits. A bare target name means trace; an unknown level
// leaves info.
TEST(LogFilter, DirectivesPickTheLongestMatchingTarget) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum level;
  };
  const Case cases[] = {
      {"", "velk_lib::api", level_enum::info},
      {"debug", "velk_lib::api", level_enum::debug},
      {"velk_lib::api=debug,info", "velk_lib::api", level_enum::debug},
      {"velk_lib::api=debug,info", "velk_lib::vpn::parser", level_enum::info},
      {"info,velk_lib::api=debug", "velk_lib::api", level_enum::debug},
      {"velk_lib=warn,velk_lib::vpn=trace", "velk_lib::vpn::in_process::backend", level_enum::trace},
      {"velk_lib=warn,velk_lib::vpn=trace", "velk_lib::api", level_enum::warn},
      {"velk_lib=error", "velkvpnd", level_enum::info},
      {"velkvpnd", "velkvpnd", level_enum::trace},
      {"off", "velkvpnd", level_enum::off},
      {"WARN", "velkvpnd", level_enum::warn},
      {"velkvpnd=nonsense", "velkvpnd", level_enum::info},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
}

TEST(LogFilter, LoggersFollowReinitialisation) {
  auto logger = velk_lib::log::get("velk_lib::test_target");
  velk_lib::log::init(velk_lib::log::Timestamps::seconds, "velk_lib::test_target=error", "never");
  EXPECT_EQ(logger->level(), level_enum::err);
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds, "debug", "never");
  EXPECT_EQ(logger->level(), level_enum::debug);
  EXPECT_EQ(velk_lib::log::get("velk_lib::test_target"), logger);
}
