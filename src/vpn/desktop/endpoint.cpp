/*
 * Turns the stored account text into a host and port for one chosen server, and judges separately
 * whether those two may be used. The look-up parses the text, picks an entry and splits its
 * address, and each failing step ends it with a text. Splitting does not validate, so a caller has
 * to pass the result through check_endpoint before using it.
 */
#include "vpn/desktop/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "models/records.hpp"
#include "secure_store/store.hpp"
#include "util/net_addr.hpp"
#include "util/stop_texts.hpp"
#include "util/text.hpp"

namespace velk_lib::vpn::commands {

namespace {

// The result points into `servers` and lives no longer than that vector; null means no entry has
// this server id. An exact pair anywhere in the list wins over an earlier entry of the same
// server: with (7,1) and (7,2) listed, a request for (7,2) gets the second and one for (7,9) falls
// back to the first.
const models::ServerInformation* choose_entry(const std::vector<models::ServerInformation>& servers,
                                              std::int64_t vpn_server_id, std::int64_t ip_id) {
  auto exact = std::find_if(servers.begin(), servers.end(), [&](const auto& s) {
    return s.vpn_server_id == vpn_server_id && s.ip_id == ip_id;
  });
  if (exact != servers.end()) return &*exact;
  auto same_server = std::find_if(servers.begin(), servers.end(),
                                  [&](const auto& s) { return s.vpn_server_id == vpn_server_id; });
  return same_server != servers.end() ? &*same_server : nullptr;
}

bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Letters, digits and inner hyphens in labels of at most 63 characters,
// at most 253 in all, one final dot allowed; a last label of digits only
// would be a malformed IPv4 address, not a name.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  // Walks label by label: "a.b" gives "a", then "b", and ends where no further dot is found.
  // "a..b" fails on the empty label between the dots. `last` keeps the final label for the digits
  // test below.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    last = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_dns_label(last)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto ip = net::parse_ip(host.substr(1, host.size() - 2));
    return ip && ip->is_v6();
  }
  // A bare IPv6 address is refused at this point and is not tried as a name.
  if (auto ip = net::parse_ip(host)) return ip->is_v4();
  return is_dns_name(host);
}

bool is_port(std::string_view port) {
  // At most five digits keeps the value at 99999 or below, well inside 32 bits; 0 and 70000 are
  // left for the range test.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto value = text::parse_int<std::uint32_t>(port);
  return value && *value >= 1 && *value <= 65535;
}

} // namespace

std::expected<Endpoint, std::string> find_server_endpoint(std::optional<std::string_view> account_data,
                                                          std::int64_t vpn_server_id, std::int64_t ip_id) {
  if (!account_data) return std::unexpected(std::string(stop_texts::k_not_logged_in));
  auto data = models::read_record<models::SignUpResponseData>(*account_data);
  if (!data) return std::unexpected("parse account data: " + data.error().to_string());

  // A missing server list is treated as an empty one and ends in the "not found" error. The object
  // is static so that the reference below stays valid.
  static const std::vector<models::ServerInformation> none;
  const auto& servers = data->servers ? *data->servers : none;
  const models::ServerInformation* entry = choose_entry(servers, vpn_server_id, ip_id);
  if (!entry) return std::unexpected(std::string(stop_texts::k_server_not_found) + " in account data");

  const std::string_view address = entry->ip ? text::trim(*entry->ip) : std::string_view();
  if (address.empty()) return std::unexpected(std::string("Selected server ") + stop_texts::k_no_ip_address);
  // The last colon is the separator because an IPv6 host has colons of its own:
  // "[2001:db8::1]:1194" splits into "[2001:db8::1]" and "1194".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("server address '{}' is missing a port", address));
  }
  return Endpoint{std::string(text::trim(address.substr(0, colon))),
                  std::string(text::trim(address.substr(colon + 1)))};
}

std::expected<Endpoint, std::string> lookup_server_endpoint(std::int64_t vpn_server_id, std::int64_t ip_id) {
  auto stored = secure_store::get_str("login_response");
  return find_server_endpoint(stored ? std::optional<std::string_view>(*stored) : std::nullopt, vpn_server_id,
                              ip_id);
}

std::expected<void, std::string> check_endpoint(const Endpoint& endpoint) {
  // A leading "-" would read as an option on a command line; is_host refuses
  // it along with white space and control characters.
  if (!is_host(endpoint.host)) {
    return std::unexpected(std::string(
        "The selected server's address is not a valid host name, IPv4 address or bracketed IPv6 address"));
  }
  if (!is_port(endpoint.port)) {
    return std::unexpected(std::string("The selected server's port is not a number from 1 to 65535"));
  }
  return {};
}

} // namespace velk_lib::vpn::commands
