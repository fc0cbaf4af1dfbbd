/*
 * Turns the host names of a split policy into address rules for one connect. expand picks the
 * rules with pending_domains, strips each value with normalize_host and hands the host to the
 * resolver on the blocking executor; merge then joins the results with a copy of the policy. A
 * host that fails costs only its own rules, as the loop logs it and goes on.
 */
#include "vpn/in_process/host/domains.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/split.hpp"

namespace velk_lib::vpn::in_process::domains {

namespace asio = boost::asio;

namespace {
auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::domains");
  return *log;
}
} // namespace

std::vector<SplitRule> pending_domains(const std::vector<SplitRule>& rules) {
  std::vector<SplitRule> pending;
  for (const auto& rule : rules) {
    if (text::trim(rule.value).empty()) continue;
    // Whatever normalize_cidr does not accept passes as a host name, so a mistyped range ends up
    // here too and is then looked up like a host.
    if (split::normalize_cidr(rule.value)) continue;
    pending.push_back(rule);
  }
  return pending;
}

std::string normalize_host(std::string_view value) {
  std::string_view host = text::trim(value);
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  if (const auto cut = host.find_first_of("#/?"); cut != std::string_view::npos) host = host.substr(0, cut);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // Exactly one colon marks a port, so "example.com:8443" loses it. A bare IPv6 address has at
  // least two colons and stays whole.
  if (host.find('[') == std::string_view::npos && std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

std::vector<net::IpAddress> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM; // one answer per address, not one per socket type
  addrinfo* found = nullptr;
  std::vector<net::IpAddress> addresses;
  // On failure there is no result list, so returning here leaves nothing to free.
  if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0) return addresses;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without a swap.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  // asio orders IPv4 before IPv6, then by value.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// The arguments are taken by value so that the coroutine owns them: it is suspended during each
// look-up, when the caller's own objects may be gone.
asio::awaitable<std::vector<SplitRule>> expand(SplitPolicy policy, asio::any_io_executor blocking,
                                               Resolver resolver) {
  std::vector<SplitRule> resolved;
  for (const auto& rule : pending_domains(policy.nets)) {
    const std::string host = normalize_host(rule.value);
    std::vector<net::IpAddress> addresses;
    try {
      // The references are to objects in this coroutine's frame, which stays suspended at the
      // co_await while the look-up uses them.
      auto look_up = [&resolver, &host]() -> asio::awaitable<std::vector<net::IpAddress>> {
        co_return resolver(host);
      };
      auto operation = asio::co_spawn(blocking, std::move(look_up), asio::use_awaitable);
      addresses = co_await std::move(operation);
    } catch (const std::exception&) {
      addresses.clear(); // the look-up task failed: the host resolves to nothing
    }
    if (addresses.empty()) {
      logger().warn("VPN: domain split — '{}' resolved to no addresses (skipped this connect)", host);
      continue;
    }
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(net::to_string(address));
    logger().info("VPN: domain split — '{}' -> {} addr(s) [{}] [{}]", host, addresses.size(),
                  fmt::join(texts, ", "), debug_name(rule.action));
    // Moves the texts away, so it has to stay behind the log line that prints them. A host with
    // two addresses gives two rules with the same action.
    for (auto& text : texts) resolved.push_back(SplitRule{std::move(text), rule.action});
  }
  co_return resolved;
}

SplitPolicy merge(const SplitPolicy& policy, const std::vector<SplitRule>& resolved) {
  SplitPolicy merged = policy;
  merged.nets.insert(merged.nets.end(), resolved.begin(), resolved.end());
  return merged;
}

} // namespace velk_lib::vpn::in_process::domains
