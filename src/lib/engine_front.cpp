// Engine-front choice and creation.
//
// The service client is built; the in-process engine is not part of this
// build yet: until it is, in-process mode gets a front whose operations
// answer a clear error (and whose status is an error state), so the window
// and every other command still work.
#include "lib/engine_front.hpp"

#include "util/text.hpp"
#include "vpn/daemon.hpp"
#include "vpn/ipc.hpp"

namespace velk_lib {
namespace {

using vpn::VpnBackend;

class UnavailableEngineFront final : public VpnBackend {
public:
  explicit UnavailableEngineFront(std::string reason) : reason_(std::move(reason)) {}

  Task<Result> connect(vpn::VpnConfig) override { co_return fail(); }
  Task<Result> disconnect() override { co_return fail(); }
  Task<vpn::VpnStatus> status() override {
    vpn::VpnStatus s;
    s.state = vpn::VpnState::Error;
    s.error = reason_;
    co_return s;
  }
  Task<Result> set_kill_switch(bool) override { co_return fail(); }
  Task<Result> set_split_policy(vpn::SplitPolicy) override { co_return fail(); }
  Task<vpn::SplitPolicy> get_split_policy() override { co_return vpn::default_split_policy(); }
  Task<Result> set_connect_timeout(std::chrono::seconds) override { co_return fail(); }
  Task<std::chrono::seconds> connect_timeout() override { co_return vpn::kDefaultConnectTimeout; }

private:
  Result fail() const { return std::unexpected(reason_); }
  std::string reason_;
};

} // namespace

EngineMode engine_mode_from(std::optional<std::string_view> value) {
  if (!value || !text::is_utf8(*value)) return EngineMode::daemon;
  const std::string lowered = text::ascii_lower(*value);
  if (lowered == "inprocess" || lowered == "in_process" || lowered == "in-process")
    return EngineMode::in_process;
  return EngineMode::daemon;
}

std::string engine_choice_line(EngineMode mode) {
  if (mode == EngineMode::in_process)
    return "velk: VPN backend = in_process (velk userspace WireGuard in-GUI; needs admin)";
  return "velk: VPN backend = daemon (talking to velkvpnd)";
}

std::shared_ptr<VpnBackend> make_engine_front(EngineMode mode) {
  if (mode == EngineMode::in_process)
    return std::make_shared<UnavailableEngineFront>(
        "the in-process VPN engine is not part of this build yet");
  // The socket path is fixed here, once; the connect time-out starts at 60 s.
  return std::make_shared<vpn::DaemonBackend>(vpn::ipc::endpoint());
}

} // namespace velk_lib
