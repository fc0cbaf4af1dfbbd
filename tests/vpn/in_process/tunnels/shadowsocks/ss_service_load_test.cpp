// velkvpnd in the test bed's client namespace with a Shadowsocks tunnel to
// ss-server, carrying a bulk download: while the service's poller holds a
// thread of the runtime for its turns, status, kill-switch and disconnect
// requests are answered within a second (service_load.hpp).
#include <gtest/gtest.h>

#include "service_load.hpp"
#include "ss_peer.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "vpn/types.hpp"

namespace {

using velk_test::Peer;

TEST(SsServiceUnderLoad, AnswersStatusKillSwitchAndDisconnectWithinASecondDuringABulkTransfer) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  velk_lib::vpn::SsConfig config;
  config.server = std::string(velk_test::TestBed::server_addr);
  config.server_port = Peer::ss_port;
  config.method = (*peer)->method;
  config.password = Peer::password;
  velk_test::TempDir tmp;
  velk_test::service_load::Run run((*peer)->bed, VELKVPND_PROGRAM, tmp.path(),
                                   velk_test::service_load::Progress::client_link);
  run.answers_during_a_bulk_transfer(velk_lib::vpn::ipc::request::Connect{velk_lib::vpn::VpnConfig(config)});
}

} // namespace
