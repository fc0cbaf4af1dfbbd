// Any text into the configuration parser: a Shadowsocks link, Shadowsocks
// JSON and a WireGuard file. Host names are answered without a look-up.
#include "fuzz_support.hpp"
#include "vpn/parser.hpp"

namespace parser = velk_lib::vpn::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velk_fuzz::as_text(data, size);
  static const parser::Resolver resolver = [](std::string_view) {
    return std::expected<std::vector<velk_lib::net::SocketAddress>, std::string>(
        std::vector{*velk_lib::net::parse_socket_address("192.0.2.1:51820")});
  };
  (void)parser::parse_ss_uri(text);
  (void)parser::parse_shadowsocks(text);
  (void)parser::parse(text, resolver);
  (void)parser::split_hostport(text);
  (void)parser::b64_any(text);
  return 0;
}
