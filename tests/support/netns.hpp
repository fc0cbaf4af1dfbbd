// Network namespaces for tests that change network state. Each namespace has
// a unique name, and is always removed when its owner goes away, so a test
// never touches this machine's own routes, firewall or resolver.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "util/process.hpp"

namespace velk_test {

bool is_root();

// Skips the current test unless it runs as root.
#define VELK_REQUIRE_ROOT()                                                         \
  do {                                                                              \
    if (!::velk_test::is_root()) GTEST_SKIP() << "needs root (network namespaces)"; \
  } while (0)

// A unique short name: "<tag><pid>x<counter>", at most 15 bytes so it can
// also name interfaces.
std::string unique_name(std::string_view tag);

class NetNamespace {
public:
  // Creates the namespace with its loopback up, and an empty
  // /etc/netns/<name>/ folder for a resolv.conf of its own.
  static std::expected<NetNamespace, std::string> create(std::string_view tag);

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();

  const std::string& name() const { return name_; }

  // Runs argv inside the namespace ("ip netns exec <name> ...").
  std::expected<velk_lib::process::Output, std::string> run(
      std::vector<std::string> argv, const velk_lib::process::Options& options = {}) const;

  // The argv prefix that runs a program inside this namespace.
  std::vector<std::string> exec_prefix() const;

  // Removes the namespace now (also done by the destructor).
  void remove();

private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Whether a namespace of that name exists right now.
bool netns_exists(std::string_view name);

// The script that builds the network test bed and records which process
// owns each bed and namespace (scripts/testbed.sh).
std::filesystem::path testbed_script();

// Once per process, before its first bed or namespace: removes the beds and
// namespaces of tests that ended without removing their own (killed at
// their time-out, say), with the processes left inside them.
void sweep_leftovers_once();

} // namespace velk_test
