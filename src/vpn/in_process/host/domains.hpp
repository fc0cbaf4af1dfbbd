// Host-name rules of the split policy. At every connect each rule whose value
// is not an address range is treated as a host name: it is reduced to a bare
// host (a URL-like value loses scheme, user, port, path and query), resolved
// through the system resolver on the pool for blocking work, strictly one
// look-up after another, and every address becomes an address rule with the
// host rule's action for that connection only. Nothing is cached and the
// stored policy is never changed.
//
// Order of use at connect: expand, merge, then split::compute.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/net_addr.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process::domains {

// Copies, in order, of the rules that name a host: not blank after trimming,
// and not an address range.
std::vector<SplitRule> pending_domains(const std::vector<SplitRule>& rules);

// The bare host of a value that may be written like a URL:
// "https://user@example.com:8443/path?q" -> "example.com", "[2001:db8::1]" ->
// "2001:db8::1". Not lower-cased; a trailing dot stays.
std::string normalize_host(std::string_view value);

// A blocking look-up of host (port 0): every address, IPv4 before IPv6, each
// family in numeric order, without duplicates. Empty on any resolver error.
std::vector<net::IpAddress> resolve_host(const std::string& host);

// The look-up that expand uses; tests put a fake one in.
using Resolver = std::function<std::vector<net::IpAddress>(const std::string& host)>;

// Resolves every host-name rule of the policy and returns one address rule per
// resolved address (the address without prefix, the host rule's action), in
// rule order. Each look-up runs on `blocking` while the caller waits; a host
// without addresses is logged and skipped.
boost::asio::awaitable<std::vector<SplitRule>> expand(SplitPolicy policy,
                                                      boost::asio::any_io_executor blocking,
                                                      Resolver resolver = resolve_host);

// The policy with the resolved rules appended to its nets; the host-name
// rules stay (compute skips them).
SplitPolicy merge(const SplitPolicy& policy, const std::vector<SplitRule>& resolved);

} // namespace velk_lib::vpn::in_process::domains
