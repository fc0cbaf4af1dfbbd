// What the tunnels' load suites share: velkvpnd in the test bed's client
// namespace, connected over its socket as the page connects it, carrying a
// bulk download from the internet host. While the tunnel's data path holds a
// thread of the runtime, the service's other work goes on: status,
// kill-switch and disconnect requests are answered within a second. Once as
// shipped, and once held to one core, where the data path and the service's
// other tasks also share that core.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/files.hpp"
#include "support/service_call.hpp"
#include "support/testbed.hpp"
#include "vpn/ipc.hpp"

namespace velk_test::service_load {

using namespace std::chrono_literals;
namespace ipc = velk_lib::vpn::ipc;
using Clock = std::chrono::steady_clock;
using Role = TestBed::Role;

inline std::uint64_t received(const std::optional<ipc::Response>& reply) {
  const auto* s = reply ? std::get_if<ipc::response::Status>(&*reply) : nullptr;
  return s ? s->status.bytes_rx : 0;
}

// How far the download has come: what the status counts as received
// through the tunnel, or, for a tunnel whose status counts nothing, what the
// client's link received.
enum class Progress { status_counters, client_link };

class Run {
public:
  // `velkvpnd`: the program; `tmp`: a private folder for its socket, folders
  // and logs.
  Run(const TestBed& bed, std::string velkvpnd, std::filesystem::path tmp, Progress progress)
      : bed_(bed), velkvpnd_(std::move(velkvpnd)), tmp_(std::move(tmp)), progress_(progress) {}

  // Connects with `connect` and checks the answers during a download, for
  // velkvpnd as shipped and held to one core.
  void answers_during_a_bulk_transfer(const ipc::Request& connect) {
    const struct {
      const char* name;
      std::vector<std::string> prefix;
    } cases[] = {{"as shipped", {}}, {"held to one core", {"taskset", "-c", "0"}}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      one_case(connect, c.prefix, std::string("service-") + (c.prefix.empty() ? "all" : "one"));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

private:
  std::filesystem::path socket() const { return tmp_ / "run" / "velkvpnd.sock"; }

  std::optional<ipc::Response> call(const ipc::Request& request,
                                    std::chrono::milliseconds limit = 10s) const {
    return call_service(socket().string(), request, limit);
  }

  // What the internet host answers on `path`, asked from the client
  // namespace; empty when it did not answer.
  std::optional<std::string> http(const std::string& path, std::chrono::seconds limit) const {
    auto r = bed_.run(Role::client,
                      {"curl", "-sS", "--max-time", std::to_string(limit.count()),
                       "http://" + std::string(TestBed::internet_host) + path},
                      {.timeout = limit + 5s});
    if (!r || !r->success()) return std::nullopt;
    return r->out;
  }

  std::uint64_t progress() const {
    if (progress_ == Progress::status_counters) return received(call(ipc::request::Status{}));
    const auto counted =
        bed_.run(Role::client,
                 {"cat", "/sys/class/net/" + std::string(TestBed::client_link) + "/statistics/rx_bytes"});
    if (!counted || !counted->success()) return 0;
    try {
      return std::stoull(counted->out);
    } catch (const std::exception&) {
      return 0;
    }
  }

  // The service in the client namespace, behind `prefix` (taskset, or none).
  std::unique_ptr<Background> start_service(const std::vector<std::string>& prefix, const std::string& name) {
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::create_directories(tmp_ / "private");
    auto argv = bed_.exec_prefix(Role::client);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(velkvpnd_);
    log_ = tmp_ / (name + ".log");
    auto service = std::make_unique<Background>(
        argv, log_,
        std::vector<std::string>{
            "VELKVPN_SOCKET_PATH=" + socket().string(), "TMPDIR=" + (tmp_ / "private").string(),
            "VELKVPND_CONFIG=" + (tmp_ / "none.conf").string(), "VELK_LOG=info", "VELK_LOG_STYLE=never"});
    const bool up = wait_until(
        [&] {
          const auto pong = call(ipc::request::Ping{}, 2s);
          return pong && std::holds_alternative<ipc::response::Pong>(*pong);
        },
        15s);
    EXPECT_TRUE(up) << read_file(log_);
    return up ? std::move(service) : nullptr;
  }

  void one_case(const ipc::Request& connect, const std::vector<std::string>& prefix,
                const std::string& name) {
    // Bounded: at most this many bytes, for at most this long.
    constexpr std::uint64_t k_bytes = 400'000'000;
    constexpr auto k_transfer_limit = 30s;
    constexpr auto k_answer_within = 1s;
    auto service = start_service(prefix, name);
    if (!service) return;
    const auto connected = call(connect);
    ASSERT_TRUE(connected && std::holds_alternative<ipc::response::Ok>(*connected)) << read_file(log_);
    // Through the tunnel: the internet host sees the server's address.
    ASSERT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s))
        << read_file(log_);

    auto argv = bed_.exec_prefix(Role::client);
    argv.insert(argv.end(),
                {"curl", "-sS", "-o", "/dev/null", "--max-time", std::to_string(k_transfer_limit.count()),
                 "http://" + std::string(TestBed::internet_host) + "/bytes/" + std::to_string(k_bytes)});
    Background download(argv, tmp_ / "download.log");
    // Under way: a tenth of it through the tunnel.
    const std::uint64_t at_start = progress();
    ASSERT_TRUE(wait_until([&] { return progress() > at_start + k_bytes / 10; }, 15s))
        << read_file(tmp_ / "download.log") << read_file(log_);

    std::uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
      const auto asked = Clock::now();
      const auto status = call(ipc::request::Status{}, 5s);
      const auto took = Clock::now() - asked;
      ASSERT_TRUE(status && std::holds_alternative<ipc::response::Status>(*status)) << read_file(log_);
      EXPECT_LT(took, k_answer_within) << "status " << i;
      EXPECT_GE(received(status), last);
      last = received(status);
      std::this_thread::sleep_for(50ms);
    }
    // The kill switch goes on and off while the transfer runs, and the
    // tunnel's traffic keeps flowing while it is on.
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "kill switch on" : "kill switch off");
      const auto asked = Clock::now();
      const auto set = call(ipc::request::SetKillSwitch{enabled}, 5s);
      const auto took = Clock::now() - asked;
      ASSERT_TRUE(set && std::holds_alternative<ipc::response::Ok>(*set)) << read_file(log_);
      EXPECT_LT(took, k_answer_within);
      const std::uint64_t before = progress();
      EXPECT_TRUE(wait_until([&] { return progress() > before + k_bytes / 50; }, 5s)) << read_file(log_);
    }
    // The transfer was still running when the disconnect was asked for.
    ASSERT_TRUE(download.running()) << "the download ended before the requests; make it larger";
    const auto asked = Clock::now();
    const auto disconnected = call(ipc::request::Disconnect{}, 5s);
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(disconnected && std::holds_alternative<ipc::response::Ok>(*disconnected)) << read_file(log_);
    EXPECT_LT(took, k_answer_within) << "disconnect";
    download.stop();
    service.reset();
  }

  const TestBed& bed_;
  std::string velkvpnd_;
  std::filesystem::path tmp_;
  Progress progress_;
  std::filesystem::path log_;
};

} // namespace velk_test::service_load
