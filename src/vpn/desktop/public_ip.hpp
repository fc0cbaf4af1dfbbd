// The machine's public address as two echo services see it, asked one
// after the other (the build setting VELK_PUBLIC_IP_URLS, in order).
//
// Only a reply with a 2xx status whose body, trimmed of white space, is an
// IPv4 or IPv6 address counts: an error page or a captive portal's text is
// a failure of that service, and the next one is asked.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk_lib::vpn::commands {

struct EchoReply {
  long status = 0;
  std::string body;
};

// The address a reply gives, or none when it does not count.
std::optional<std::string> address_from_reply(const EchoReply& reply);

// Asks `urls` in order, each within `limit` from its start to its whole
// body. Error: "Could not reach public IP service".
boost::asio::awaitable<std::expected<std::string, std::string>> query_public_ip(
    std::vector<std::string> urls, std::chrono::milliseconds limit = std::chrono::seconds(5));
// With the configured services.
boost::asio::awaitable<std::expected<std::string, std::string>> query_public_ip();

} // namespace velk_lib::vpn::commands
