// The network test bed for tunnel tests: a client, a server and an
// "internet" namespace built by scripts/testbed.sh (read its header for the
// addresses and what the internet host serves). Always removed with its owner.
//
//   auto bed = velk_test::TestBed::create();          // inside a root test
//   bed->run(Role::server, {"wireguard-go", ...});    // start a real peer
//   bed->run(Role::client, {"curl", "http://203.0.113.1/ip"});
//
// Programs that change network state (the engine under test, a driver of our
// own) run in the client namespace only, via exec_prefix(Role::client).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"

namespace velk_test {

class TestBed {
public:
  enum class Role { client, server, internet };

  static constexpr std::string_view client_addr = "10.77.1.2";
  static constexpr std::string_view lan_gateway = "10.77.1.1";
  static constexpr std::string_view server_addr = "10.77.2.2";
  // A public address (a documentation range): beyond the local networks
  // that the kill switch lets through.
  static constexpr std::string_view internet_host = "203.0.113.1";
  // A second address of the internet host, inside the local networks: where
  // the end-to-end journey's account backend listens (the e2e preset's
  // backend setting).
  static constexpr std::string_view backend_host = "10.77.3.1";
  static constexpr std::string_view client_addr6 = "fd77:1::2";
  static constexpr std::string_view server_addr6 = "fd77:2::2";
  static constexpr std::string_view internet_host6 = "fd77:3::1";
  static constexpr std::string_view client_link = "tbc0"; // the client's LAN device
  static constexpr std::string_view server_link = "tbs0";
  static constexpr int http_port = 80;
  static constexpr int udp_echo_port = 7;

  static std::expected<TestBed, std::string> create();

  TestBed(TestBed&& other) noexcept;
  TestBed& operator=(TestBed&& other) noexcept;
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;
  ~TestBed();

  const std::string& id() const { return id_; }
  std::string ns(Role role) const;
  std::vector<std::string> exec_prefix(Role role) const;
  std::expected<velk_lib::process::Output, std::string> run(
      Role role, std::vector<std::string> argv, const velk_lib::process::Options& options = {}) const;

  // The client's own resolver file (what /etc/resolv.conf is inside it).
  std::filesystem::path client_resolv_conf() const;

  // Removes every namespace and file of the bed (also done by the destructor).
  void remove();

  // The helper script and the internet server program, for tests that drive
  // the script themselves.
  static std::filesystem::path script();
  static std::filesystem::path internet_server();

  // Byte k of the internet host's /bytes/N answer.
  static char pattern_byte(std::size_t k) { return static_cast<char>((k * 7 + 3) % 251); }

private:
  explicit TestBed(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

} // namespace velk_test
