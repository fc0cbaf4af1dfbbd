// Split routes of one connection: which address ranges go into or around the
// tunnel. Computed from the split policy (after its host-name rules were
// resolved, see domains.hpp) at every connect, and read by routing,
// per-application split and the tunnel programs.
//
// Range texts are canonical: the address as inet_ntop writes it (dotted
// decimal, RFC 5952 for IPv6), "/", the prefix in decimal. Host bits are kept
// (10.1.2.3/8 stays as it is). Each list is sorted byte-wise without
// duplicates, and only one list of each pair is ever filled: the exclude lists
// under a full tunnel, the include lists when the default is bypass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

struct SplitRoutes {
  std::vector<std::string> exclude_v4; // bypass ranges, filled only under a full tunnel
  std::vector<std::string> include_v4; // tunnel ranges, filled only when the default is bypass
  std::vector<std::string> exclude_v6;
  std::vector<std::string> include_v6;
  std::vector<SplitApp> apps; // the policy's application entries, unfiltered
  bool full_tunnel = false;   // the policy's default action is tunnel
};

namespace split {

struct Cidr {
  std::string text; // canonical "address/prefix"
  bool is_v6 = false;
  bool operator==(const Cidr&) const = default;
};

// An address or address range in canonical form, or none when the text is
// not one: "10.0.0.0/8", " 192.168.1.5 " (-> /32), "1.2.3.4/+24" (-> /24).
// Refused: blank text, a bad address, an empty, signed ("-"), non-decimal or
// too long prefix.
std::optional<Cidr> normalize_cidr(std::string_view text);

// The routes of a policy. Rules that are not address ranges (host names left
// in the list, blanks) are skipped; rules that repeat the default action have
// no effect.
SplitRoutes compute(const SplitPolicy& policy);

} // namespace split
} // namespace velk_lib::vpn::in_process
