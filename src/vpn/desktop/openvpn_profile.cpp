/*
 * Builds an OpenVPN configuration from an encoded template and the chosen server's endpoint. The
 * steps run in a fixed order, decode, look up, check, fill, filter, and the first failure is
 * returned with nothing built. Filling pastes text without escaping, so it relies on the endpoint
 * check having passed. The only side effects here are log lines.
 */
#include "vpn/desktop/openvpn_profile.hpp"

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn_check.hpp"
#include "vpn/openvpn_profile_reader.hpp"

namespace velk_lib::vpn::commands {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velk_lib::vpn::commands"); }

// The decoder's faults in the words the page has always shown.
std::string describe(const base64::Error& error, std::string_view text) {
  using Kind = base64::Error::Kind;
  // `text` must be the same string the decoder was given, or the length reported below would not
  // match it.
  switch (error.kind) {
    case Kind::invalid_byte:
      return fmt::format("Invalid symbol {}, offset {}.", error.byte, error.offset);
    case Kind::invalid_last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", error.byte, error.offset);
    case Kind::invalid_length: {
      // Counts the symbols before the trailing padding: "QUJDR=" gives 5. For a text of "=" alone
      // the search returns npos, and adding 1 wraps it to 0.
      const std::size_t symbols = text.find_last_not_of('=') + 1;
      return fmt::format("Invalid input length: {}", symbols);
    }
    case Kind::invalid_padding:
      break;
  }
  return "Invalid padding";
}

// The search resumes behind the inserted text, so a replacement that contains `word` is not
// expanded again and the loop ends. `word` must not be empty.
void replace_all(std::string& text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
}

// The line of the first `remote` with a host, as openvpn reads the profile;
// the line end (line feed, or carriage return and line feed) is not part of
// it.
std::optional<std::string> first_remote_line(std::string_view profile) {
  namespace reader = velk_lib::vpn::openvpn_profile;
  for (const auto& directive : reader::read_config(reader::as_config_file(profile)).directives) {
    // A `remote` without a host is passed over, and so is an inline block, whatever its name.
    if (!directive.is_inline && directive.words[0] == "remote" && directive.words.size() >= 2)
      return std::string(reader::line_text(directive));
  }
  return std::nullopt;
}

} // namespace

std::expected<std::string, std::string> decode_profile_template(std::string_view payload) {
  const std::string compact = text::remove_whitespace(payload);
  auto bytes = base64::decode(compact, base64::Alphabet::standard, base64::Padding::required);
  // Offsets and lengths in the error refer to the text without white space, not to the payload as
  // received.
  if (!bytes) return std::unexpected("openvpn inner base64: " + describe(bytes.error(), compact));
  auto profile = text::to_utf8(*bytes);
  if (!profile) return std::unexpected("openvpn profile utf-8: " + profile.error().message());
  return std::move(*profile);
}

std::string fill_profile_template(std::string_view profile, const Endpoint& endpoint) {
  std::string filled(profile);
  replace_all(filled, "remoteServerIP", endpoint.host);
  replace_all(filled, "remoteIP", endpoint.host);
  replace_all(filled, "remotePort", endpoint.port);
  if (filled.find("remoteIP") != std::string::npos || filled.find("remotePort") != std::string::npos) {
    logger()->warn(
        "VPN(ovpn): profile still contains unresolved placeholders after substitution \u2014 the "
        ".ovpn template may use different tokens");
  }
  // Serves the log only: a profile without a `remote` line is still returned.
  if (auto remote = first_remote_line(filled)) {
    logger()->info("VPN(ovpn): resolved remote line -> {}", *remote);
  } else {
    logger()->warn("VPN(ovpn): no `remote` line found in resolved profile");
  }
  return filled;
}

std::expected<VpnConfig, std::string> build_openvpn_config(std::string_view payload,
                                                           std::string_view username,
                                                           std::string_view password,
                                                           std::int64_t vpn_server_id, std::int64_t ip_id) {
  auto profile = decode_profile_template(payload);
  if (!profile) return std::unexpected(profile.error());
  auto endpoint = lookup_server_endpoint(vpn_server_id, ip_id);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Has to come before the endpoint is logged or filled in: a line break inside the host would
  // otherwise add a directive of its own to the profile.
  if (auto checked = check_endpoint(*endpoint); !checked) return std::unexpected(checked.error());
  logger()->info("VPN(ovpn): assembling profile \u2014 server={} ip_id={} endpoint={}:{} template_bytes={}",
                 vpn_server_id, ip_id, endpoint->host, endpoint->port, profile->size());
  std::string filled = fill_profile_template(*profile, *endpoint);
  // The engine refuses such a profile too; refusing it here means nothing
  // is pushed or started for it.
  if (auto refused = in_process::openvpn::refused_directive(filled)) return std::unexpected(*refused);
  // The credentials travel beside the profile text, not inside it, and are left out of the log
  // line above.
  return VpnConfig{OpenVpnConfig{std::move(filled), std::string(username), std::string(password)}};
}

} // namespace velk_lib::vpn::commands
