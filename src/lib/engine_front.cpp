// Engine-front choice and creation: the engine itself in-process, else the
// client of the privileged service.
#include "lib/engine_front.hpp"

#include "util/text.hpp"
#include "vpn/desktop/daemon.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/in_process/host/journal.hpp"
#include "vpn/ipc.hpp"

namespace velk_lib {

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

std::shared_ptr<vpn::VpnBackend> make_engine_front(EngineMode mode) {
  if (mode == EngineMode::in_process) {
    // This process now runs the engine: repair what a crash of an earlier
    // one left, and record its own changes from here on.
    vpn::in_process::journal::recover_and_record(vpn::in_process::journal::default_path());
    return std::make_shared<vpn::in_process::InProcessBackend>();
  }
  // The socket path is fixed here, once; the connect time-out starts at 60 s.
  return std::make_shared<vpn::DaemonBackend>(vpn::ipc::endpoint());
}

} // namespace velk_lib
