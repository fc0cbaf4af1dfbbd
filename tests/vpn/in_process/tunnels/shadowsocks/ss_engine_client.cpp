// Runs the whole engine (InProcessBackend) as a process of its own, so a test
// can start it inside the test bed's client namespace: connect with a
// Shadowsocks configuration, write the status every 250 ms, disconnect on
// SIGTERM. Status file: "<state> <last error>"; events file: "connect ok" /
// "connect failed: ..." and "disconnected".
//
//   ss_engine_client --server S --port P --method M --password-file F
//                    [--dns IP] --status FILE --events FILE
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/driver_support.hpp"

namespace driver = velk_test::driver;

int main(int argc, char** argv) {
  const auto options = driver::Options::from_pairs(argc, argv);
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);

  velk_lib::vpn::SsConfig ss;
  ss.server = options.one("--server");
  ss.server_port = static_cast<std::uint16_t>(std::stoi(options.one("--port")));
  ss.method = options.one("--method");
  ss.password = std::string(velk_lib::text::trim(velk_test::read_file(options.one("--password-file"))));
  auto dns = driver::dns_servers(options);
  if (!dns) {
    std::fprintf(stderr, "%s\n", dns.error().c_str());
    return 2;
  }
  ss.dns = std::move(*dns);

  return driver::run_engine(velk_lib::vpn::VpnConfig(std::move(ss)), options.one("--events"),
                            options.one("--status"), [](const velk_lib::vpn::VpnStatus& s) {
                              return std::string(velk_lib::vpn::json_name(s.state)) + ' ' +
                                     s.error.value_or("");
                            });
}
