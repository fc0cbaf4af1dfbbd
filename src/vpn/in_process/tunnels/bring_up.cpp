#include "vpn/in_process/tunnels/bring_up.hpp"

#include <fmt/format.h>

namespace velk_lib::vpn::in_process {

TunnelKind kind_of(const VpnConfig& config) { return vpn_kind(config); }

std::string_view display_name(TunnelKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < k_vpn_kinds.size() ? k_vpn_kinds[index].display_name : "unknown";
}

std::string missing_bring_up_text(TunnelKind kind) {
  return fmt::format("{} tunnels are not available in this build", display_name(kind));
}

} // namespace velk_lib::vpn::in_process
