// Split routes of one connection: which address ranges go into or around the
// tunnel, computed from the split policy at every connect and read by
// routing, per-application split and the tunnel programs.
#pragma once

#include <string>
#include <vector>

#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

struct SplitRoutes {
  std::vector<std::string> exclude_v4; // bypass ranges, filled only under a full tunnel
  std::vector<std::string> include_v4; // tunnel ranges, filled only when the default is bypass
  std::vector<std::string> exclude_v6;
  std::vector<std::string> include_v6;
  std::vector<SplitApp> apps; // the policy's application entries, unfiltered
  bool full_tunnel = false;
};

} // namespace velk_lib::vpn::in_process
