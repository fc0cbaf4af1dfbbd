/*
 * Turns a split policy into sorted lists of canonical address ranges. compute() passes each
 * network rule through normalize_cidr(), drops those that fail or repeat the default action, and
 * files the rest by address family and default action before removing duplicates.
 */
#include "vpn/in_process/host/split.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/net_addr.hpp"
#include "util/text.hpp"

namespace velk_lib::vpn::in_process::split {

std::optional<Cidr> normalize_cidr(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const auto slash = trimmed.find('/');
  const std::string_view address_part = text::trim(trimmed.substr(0, slash));
  const auto address = net::parse_ip(address_part);
  if (!address) return std::nullopt;
  const unsigned max_prefix = address->is_v6() ? 128 : 32;
  unsigned prefix = max_prefix;
  if (slash != std::string_view::npos) {
    // Unsigned 8-bit decimal with at most one leading "+".
    const auto parsed = text::parse_int<std::uint8_t>(text::trim(trimmed.substr(slash + 1)));
    if (!parsed || *parsed > max_prefix) return std::nullopt;
    prefix = *parsed;
  }
  return Cidr{fmt::format("{}/{}", net::to_string(*address), prefix), address->is_v6()};
}

namespace {
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}
} // namespace

SplitRoutes compute(const SplitPolicy& policy) {
  SplitRoutes routes;
  routes.full_tunnel = policy.default_action == SplitAction::Tunnel;
  routes.apps = policy.apps;
  for (const auto& rule : policy.nets) {
    auto cidr = normalize_cidr(rule.value);
    if (!cidr) continue;
    if (rule.action == policy.default_action) continue;
    if (routes.full_tunnel) {
      (cidr->is_v6 ? routes.exclude_v6 : routes.exclude_v4).push_back(std::move(cidr->text));
    } else {
      (cidr->is_v6 ? routes.include_v6 : routes.include_v4).push_back(std::move(cidr->text));
    }
  }
  sort_unique(routes.exclude_v4);
  sort_unique(routes.include_v4);
  sort_unique(routes.exclude_v6);
  sort_unique(routes.include_v6);
  return routes;
}

} // namespace velk_lib::vpn::in_process::split
