#include "vpn/in_process/tunnels/bring_up.hpp"

#include <fmt/format.h>

#include "vpn/kinds.hpp"

namespace velk_lib::vpn::in_process {

TunnelKind kind_of(const VpnConfig& config) { return static_cast<TunnelKind>(config.index()); }

std::string_view display_name(TunnelKind kind) {
  // TunnelKind and VpnKind both follow VpnConfig's variant order.
  const auto index = static_cast<std::size_t>(kind);
  return index < k_vpn_kinds.size() ? k_vpn_kinds[index].display_name : "unknown";
}

std::string missing_bring_up_text(TunnelKind kind) {
  return fmt::format("{} tunnels are not available in this build", display_name(kind));
}

} // namespace velk_lib::vpn::in_process
