// velkvpnd in the test bed's client namespace with a WireGuard tunnel to
// wireguard-go, carrying a bulk download: while the tunnel's loop holds a
// thread of the runtime for its turns, the service's other work goes on, and
// status, kill-switch and disconnect requests are answered within a second.
// Once as shipped, and once held to one core, where the loop and the
// service's other tasks also share that core.
#include "tunnel_bed.hpp"

#include <signal.h>

#include "support/service_call.hpp"
#include "vpn/ipc.hpp"

namespace {

using namespace tunnel_bed;
namespace ipc = velk_lib::vpn::ipc;
using Clock = std::chrono::steady_clock;

std::optional<ipc::Response> call(const std::filesystem::path& socket, const ipc::Request& request,
                                  std::chrono::milliseconds limit = 10s) {
  return velk_test::call_service(socket.string(), request, limit);
}

std::uint64_t received(const std::optional<ipc::Response>& reply) {
  const auto* s = reply ? std::get_if<ipc::response::Status>(&*reply) : nullptr;
  return s ? s->status.bytes_rx : 0;
}

class ServiceUnderLoad : public TunnelBed {
protected:
  std::filesystem::path socket() const { return tmp / "run" / "velkvpnd.sock"; }

  // The service in the client namespace, behind `prefix` (taskset, or none).
  std::unique_ptr<Background> start_service(const std::vector<std::string>& prefix, const std::string& name) {
    std::filesystem::create_directories(tmp / "run");
    std::filesystem::create_directories(tmp / "private");
    auto argv = bed->exec_prefix(Role::client);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(VELKVPND_PROGRAM);
    log = tmp / (name + ".log");
    auto service = std::make_unique<Background>(
        argv, log,
        std::vector<std::string>{
            "VELKVPN_SOCKET_PATH=" + socket().string(), "TMPDIR=" + (tmp / "private").string(),
            "VELKVPND_CONFIG=" + (tmp / "none.conf").string(), "VELK_LOG=info", "VELK_LOG_STYLE=never"});
    const bool up = wait_until(
        [&] {
          const auto pong = call(socket(), ipc::request::Ping{}, 2s);
          return pong && std::holds_alternative<ipc::response::Pong>(*pong);
        },
        15s);
    EXPECT_TRUE(up) << read_file(log);
    return up ? std::move(service) : nullptr;
  }

  ipc::Request wireguard() const {
    return ipc::request::Connect{velk_lib::vpn::VpnConfig(service_wireguard())};
  }

  std::filesystem::path log;
};

TEST_F(ServiceUnderLoad, AnswersStatusKillSwitchAndDisconnectWithinASecondDuringABulkTransfer) {
  start_server(std::nullopt);
  if (HasFatalFailure()) return;
  // Bounded: at most this many bytes, for at most this long.
  constexpr std::uint64_t k_bytes = 400'000'000;
  constexpr auto k_transfer_limit = 30s;
  constexpr auto k_answer_within = 1s;
  const struct {
    const char* name;
    std::vector<std::string> prefix;
  } cases[] = {{"as shipped", {}}, {"held to one core", {"taskset", "-c", "0"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = start_service(c.prefix, std::string("service-") + (c.prefix.empty() ? "all" : "one"));
    if (!service) return;
    const auto connected = call(socket(), wireguard());
    ASSERT_TRUE(connected && std::holds_alternative<ipc::response::Ok>(*connected)) << read_file(log);
    ASSERT_TRUE(wait_until([&] { return http("/ip", 2s) == std::string(TestBed::server_addr); }, 10s))
        << read_file(log);

    auto argv = bed->exec_prefix(Role::client);
    argv.insert(argv.end(),
                {"curl", "-sS", "-o", "/dev/null", "--max-time", std::to_string(k_transfer_limit.count()),
                 "http://" + std::string(TestBed::internet_host) + "/bytes/" + std::to_string(k_bytes)});
    Background download(argv, tmp / "download.log");
    // Under way: a tenth of it through the tunnel.
    const std::uint64_t at_start = received(call(socket(), ipc::request::Status{}));
    ASSERT_TRUE(wait_until(
        [&] { return received(call(socket(), ipc::request::Status{})) > at_start + k_bytes / 10; }, 15s))
        << read_file(tmp / "download.log") << read_file(log);

    std::uint64_t last = 0;
    for (int i = 0; i < 5; ++i) {
      const auto asked = Clock::now();
      const auto status = call(socket(), ipc::request::Status{}, 5s);
      const auto took = Clock::now() - asked;
      ASSERT_TRUE(status && std::holds_alternative<ipc::response::Status>(*status)) << read_file(log);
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
      const auto set = call(socket(), ipc::request::SetKillSwitch{enabled}, 5s);
      const auto took = Clock::now() - asked;
      ASSERT_TRUE(set && std::holds_alternative<ipc::response::Ok>(*set)) << read_file(log);
      EXPECT_LT(took, k_answer_within);
      const std::uint64_t before = received(call(socket(), ipc::request::Status{}));
      EXPECT_TRUE(wait_until(
          [&] { return received(call(socket(), ipc::request::Status{})) > before + k_bytes / 50; }, 5s))
          << read_file(log);
    }
    // The transfer was still running when the disconnect was asked for.
    ASSERT_TRUE(download.running()) << "the download ended before the requests; make it larger";
    const auto asked = Clock::now();
    const auto disconnected = call(socket(), ipc::request::Disconnect{}, 5s);
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(disconnected && std::holds_alternative<ipc::response::Ok>(*disconnected)) << read_file(log);
    EXPECT_LT(took, k_answer_within) << "disconnect";
    download.stop();
    service.reset();
  }
}

} // namespace
