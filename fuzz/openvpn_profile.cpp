// Any text into the OpenVPN profile reader, as the stored profile and as the
// file openvpn reads, and into the profile check that reads through it. Each
// directive has its name and a piece of at most 255 bytes.
#include "fuzz_support.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn_check.hpp"
#include "vpn/openvpn_profile_reader.hpp"

namespace reader = velk_lib::vpn::openvpn_profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velk_fuzz::as_text(data, size);
  for (const auto& file : {std::string(text), reader::as_config_file(text)}) {
    const auto reading = reader::read_config(file);
    for (const auto& directive : reading.directives) {
      if (directive.words.empty() || directive.piece.size() > reader::k_piece_size) __builtin_trap();
      (void)reader::line_text(directive);
    }
    // A profile openvpn cannot read to its end has no remote it tries.
    if ((reading.error || reading.unclosed_block) && !reader::remotes(reading).empty()) __builtin_trap();
  }
  (void)velk_lib::vpn::in_process::openvpn::refused_directive(text);
  (void)velk_lib::vpn::in_process::openvpn::refused_written(text, "/tmp/auth.txt");
  return 0;
}
