/*
 * Gives tests network namespaces through the ip command and the testbed script, and cleans up
 * after them. Creation first sweeps what ended processes left, then records this process as the
 * owner, adds the namespace and brings up its loopback. The name is the object's only state:
 * commands are prefixed with it, and removal kills the processes inside before it deletes the
 * namespace. An empty name means that nothing is owned.
 */
#include "support/netns.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <ranges>

#include <fmt/format.h>

namespace velk_test {

namespace {
auto run(const std::vector<std::string>& argv) { return velk_lib::process::run(argv); }
} // namespace

bool is_root() { return ::geteuid() == 0; }

std::string unique_name(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  std::string name = fmt::format("{}{}x{}", tag.substr(0, 4), ::getpid() % 1000000, counter++);
  // The end is kept because the pid and counter there set names apart. Tag "test", pid 123456 and
  // counter 10000 make 16 characters, so the leading "t" goes: "est123456x10000".
  if (name.size() > 15) name = name.substr(name.size() - 15);
  return name;
}

std::filesystem::path testbed_script() {
  return std::filesystem::path(VELK_SOURCE_DIR) / "scripts" / "testbed.sh";
}

void sweep_leftovers_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)velk_test::run({"bash", testbed_script().string(), "sweep"}); });
}

std::expected<NetNamespace, std::string> NetNamespace::create(std::string_view tag) {
  sweep_leftovers_once();
  const std::string name = unique_name(tag);
  // Owned before it exists, so a sweep after this process ends finds it.
  auto owned = velk_test::run({"bash", testbed_script().string(), "own", name, std::to_string(::getpid())});
  if (!owned) return std::unexpected(owned.error());
  if (!owned->success()) return std::unexpected(fmt::format("testbed.sh own {}: {}", name, owned->err));
  auto added = velk_test::run({"ip", "netns", "add", name});
  if (!added) return std::unexpected(added.error());
  if (!added->success()) return std::unexpected(fmt::format("ip netns add {}: {}", name, added->err));
  // From here the destructor undoes the work: if lo does not come up, the early return deletes the
  // namespace again.
  NetNamespace ns(name);
  auto lo = ns.run({"ip", "link", "set", "lo", "up"});
  if (!lo || !lo->success()) return std::unexpected("cannot bring up lo in " + name);
  std::error_code ec;
  std::filesystem::create_directories("/etc/netns/" + name, ec);
  return ns;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) {
  // A moved-from string may keep its text, and then both objects would delete the same namespace.
  other.name_.clear();
}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    remove();
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

NetNamespace::~NetNamespace() { remove(); }

void NetNamespace::remove() {
  if (name_.empty()) return;
  // Processes left inside would keep the namespace's devices alive.
  if (auto pids = velk_test::run({"ip", "netns", "pids", name_})) {
    for (auto pid : pids->out | std::views::split('\n')) {
      std::string p(pid.begin(), pid.end());
      // Output that ends in a newline leaves an empty last piece: "41\n57\n" splits into "41",
      // "57" and "".
      if (!p.empty()) (void)velk_test::run({"kill", "-9", p});
    }
  }
  (void)velk_test::run({"ip", "netns", "del", name_});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
  name_.clear();
}

std::vector<std::string> NetNamespace::exec_prefix() const { return {"ip", "netns", "exec", name_}; }

std::expected<velk_lib::process::Output, std::string> NetNamespace::run(
    std::vector<std::string> argv, const velk_lib::process::Options& options) const {
  auto full = exec_prefix();
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return velk_lib::process::run(full, options);
}

bool netns_exists(std::string_view name) {
  return std::filesystem::exists(std::filesystem::path("/run/netns") / std::string(name));
}

} // namespace velk_test
