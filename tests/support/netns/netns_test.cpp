/*
 * Checks on the real system that a namespace keeps its links to itself and disappears with its
 * owner, even with a process still inside. That test needs root; the one for names does not.
 */
#include <gtest/gtest.h>

#include "support/netns.hpp"

TEST(NetNamespace, IsolatedAndRemoved) {
  VELK_REQUIRE_ROOT();
  std::string name;
  {
    auto ns = velk_test::NetNamespace::create("nst");
    ASSERT_TRUE(ns) << ns.error();
    name = ns->name();
    EXPECT_TRUE(velk_test::netns_exists(name));
    // A link made inside stays inside.
    ASSERT_TRUE(
        ns->run({"ip", "link", "add", "vkdummy0", "type", "veth", "peer", "name", "vkdummy1"})->success());
    auto links = ns->run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links && links->success());
    EXPECT_NE(links->out.find("vkdummy0"), std::string::npos);
    auto host = velk_lib::process::run({"ip", "-o", "link", "show"});
    EXPECT_EQ(host->out.find("vkdummy0"), std::string::npos);
    // A process left running does not keep the namespace alive.
    velk_lib::process::Options bg;
    bg.timeout = std::chrono::seconds(5);
    // The shell returns at once and leaves sleep behind, with its output sent away from the pipes
    // of run().
    ASSERT_TRUE(ns->run({"sh", "-c", "sleep 60 >/dev/null 2>&1 &"}, bg));
  }
  // The block above ended ns, so its destructor has already run.
  EXPECT_FALSE(velk_test::netns_exists(name));
}

TEST(NetNamespace, NamesAreUniqueAndShort) {
  const auto a = velk_test::unique_name("client");
  const auto b = velk_test::unique_name("client");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 15u);
}
