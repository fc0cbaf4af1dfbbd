// Runs the whole engine (InProcessBackend) as its own process so a test can
// start it inside the test bed's client namespace: connect with a WireGuard
// configuration, report status every 250 ms, disconnect on SIGTERM.
// Stats file: "state rx tx"; events file: "connect ok" / "connect failed: ..."
// and "disconnected".
//
//   engine_client --private K --peer K --endpoint IP:PORT --address A
//                 [--dns IP] --stats FILE --events FILE
#include <cstdio>
#include <string>

#include "util/log.hpp"
#include "vpn/in_process/driver_support.hpp"

namespace driver = velk_test::driver;

int main(int argc, char** argv) {
  const auto options = driver::Options::from_pairs(argc, argv);
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);
  auto wg = driver::wireguard_config(options);
  if (!wg) {
    std::fprintf(stderr, "%s\n", wg.error().c_str());
    return 2;
  }
  return driver::run_engine(velk_lib::vpn::VpnConfig(std::move(*wg)), options.one("--events"),
                            options.one("--stats"), [](const velk_lib::vpn::VpnStatus& s) {
                              return std::to_string(static_cast<int>(s.state)) + ' ' +
                                     std::to_string(s.bytes_rx) + ' ' + std::to_string(s.bytes_tx);
                            });
}
