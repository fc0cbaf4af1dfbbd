// Host-name endpoints through the system resolver, with a hosts file of our
// own in a private mount namespace (resolve_probe does the set-up).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SystemResolver, HostsFileNamesResolveAndUnknownNamesFailFast) {
  VELK_REQUIRE_ROOT();
  velk_test::TempDir dir;
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                  "192.0.2.10 wg-a.velk.test\n"
                                  "2001:db8::10 wg-b.velk.test\n";
  // Nothing listens there, and the probe's network namespace has no
  // route at all: a query for an unknown name fails at once.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

  velk_lib::process::Options options;
  options.timeout = std::chrono::seconds(20);
  auto probe = velk_lib::process::run(
      {VELK_RESOLVE_PROBE, (dir / "hosts").string(), (dir / "resolv.conf").string(), "wg-a.velk.test:51820",
       "wg-b.velk.test:+443", "unknown.velk.test:51820", "wg-a.velk.test"},
      options);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_TRUE(probe->success()) << probe->status_text() << "\n" << probe->err;

  const std::vector<std::string> expected_head = {
      "parse 192.0.2.10:51820",
      "all 192.0.2.10:51820", // one address, not one per socket type
      "parse [2001:db8::10]:443",
      "all [2001:db8::10]:443",
  };
  const auto lines = lines_of(probe->out);
  ASSERT_EQ(lines.size(), 8u) << probe->out;
  for (std::size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(lines[i], expected_head[i]);
  EXPECT_TRUE(lines[4].starts_with("error endpoint: resolve unknown.velk.test:51820: ")) << lines[4];
  EXPECT_GT(lines[4].size(), std::string("error endpoint: resolve unknown.velk.test:51820: ").size());
  EXPECT_EQ(lines[5], "all");
  // A name without a port fails before any look-up.
  EXPECT_TRUE(lines[6].starts_with("error endpoint: resolve wg-a.velk.test: ")) << lines[6];
}

} // namespace
