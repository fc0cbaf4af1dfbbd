/*
 * Builds and tears down a test bed of three namespaces by calling the testbed script, and runs
 * commands inside it. Creation sweeps leftovers, then has the script bring a bed up under a fresh
 * id with this process as its owner. That id is the object's only state: the namespace names
 * derive from it, and removal passes it to the script's "down". Moving hands the id over, so one
 * object takes the bed down.
 */
#include "support/testbed.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "support/netns.hpp"

namespace velk_test {
namespace {

std::string new_id() {
  static std::atomic<unsigned> counter{0};
  // "b" + up to 5 digits of the pid + a letter per bed: at most 8 characters.
  const unsigned n = counter++;
  // The third bed of pid 1234567 is "b34567c". Letters come round again after 26 beds, so the
  // first must be gone before the 27th.
  return fmt::format("b{}{}", ::getpid() % 100000, static_cast<char>('a' + n % 26));
}

} // namespace

std::filesystem::path TestBed::script() { return testbed_script(); }

std::filesystem::path TestBed::internet_server() { return VELK_TESTBED_SERVER; }

std::expected<TestBed, std::string> TestBed::create() {
  sweep_leftovers_once();
  std::string id = new_id();
  velk_lib::process::Options options;
  options.timeout = std::chrono::seconds(30);
  // This process owns the bed: if it ends without removing it, a sweep does.
  auto up = velk_lib::process::run(
      {"bash", script().string(), "up", id, internet_server().string(), std::to_string(::getpid())}, options);
  if (!up) return std::unexpected(up.error());
  // No object holds the id yet, so a failed "up" is not followed by a "down".
  if (!up->success()) return std::unexpected(fmt::format("testbed up {}: {}{}", id, up->out, up->err));
  return TestBed(std::move(id));
}

TestBed::TestBed(TestBed&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }

TestBed& TestBed::operator=(TestBed&& other) noexcept {
  if (this != &other) {
    // The bed held so far goes first, as the assignment below overwrites the only record of its
    // id.
    remove();
    id_ = std::move(other.id_);
    other.id_.clear();
  }
  return *this;
}

TestBed::~TestBed() { remove(); }

void TestBed::remove() {
  if (id_.empty()) return;
  (void)velk_lib::process::run({"bash", script().string(), "down", id_});
  id_.clear();
}

std::string TestBed::ns(Role role) const {
  switch (role) {
    case Role::client:
      return id_ + "c";
    case Role::server:
      return id_ + "s";
    case Role::internet:
      return id_ + "i";
  }
  return id_;
}

std::vector<std::string> TestBed::exec_prefix(Role role) const { return {"ip", "netns", "exec", ns(role)}; }

std::expected<velk_lib::process::Output, std::string> TestBed::run(
    Role role, std::vector<std::string> argv, const velk_lib::process::Options& options) const {
  auto full = exec_prefix(role);
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return velk_lib::process::run(full, options);
}

std::filesystem::path TestBed::client_resolv_conf() const {
  return std::filesystem::path("/etc/netns") / ns(Role::client) / "resolv.conf";
}

} // namespace velk_test
