// velkvpnd in the test bed's client namespace with a WireGuard tunnel to
// wireguard-go, carrying a bulk download: while the tunnel's loop holds a
// thread of the runtime for its turns, status, kill-switch and disconnect
// requests are answered within a second (service_load.hpp).
#include "tunnel_bed.hpp"

#include "service_load.hpp"

namespace {

using namespace tunnel_bed;

class ServiceUnderLoad : public TunnelBed {};

TEST_F(ServiceUnderLoad, AnswersStatusKillSwitchAndDisconnectWithinASecondDuringABulkTransfer) {
  start_server(std::nullopt);
  if (HasFatalFailure()) return;
  velk_test::service_load::Run run(*bed, VELKVPND_PROGRAM, tmp.path(),
                                   velk_test::service_load::Progress::status_counters);
  run.answers_during_a_bulk_transfer(
      velk_lib::vpn::ipc::request::Connect{velk_lib::vpn::VpnConfig(service_wireguard())});
}

} // namespace
