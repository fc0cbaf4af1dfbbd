// The OpenVPN profile of tunnel types 1 and 6, assembled from the template
// the backend sends: Base64 (once more, inside the decrypted download) of a
// profile whose server address and port stand as the placeholder words
// "remoteServerIP" / "remoteIP" and "remotePort".
//
// decode_profile_template and fill_profile_template are pure; the assembly
// reads the chosen server's endpoint from the store, checks it, fills the
// placeholders and wraps the profile with the account's credentials. The
// engine's directive filter then judges the finished profile like any other.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vpn/desktop/endpoint.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::commands {

// White space removed, then strict standard Base64 with canonical padding,
// then UTF-8. Errors: "openvpn inner base64: ..." and "openvpn profile utf-8: ...".
std::expected<std::string, std::string> decode_profile_template(std::string_view payload);

// Every "remoteServerIP", then every "remoteIP" replaced by the host, then
// every "remotePort" by the port; case matters. Logs the warnings about
// placeholders left over and the first `remote` line.
std::string fill_profile_template(std::string_view profile, const Endpoint& endpoint);

// The whole assembly for server (vpn_server_id, ip_id) of the stored
// account data. Errors: those of the two steps above, of the endpoint
// look-up and of check_endpoint, and the directive filter's refusal.
std::expected<VpnConfig, std::string> build_openvpn_config(std::string_view payload,
                                                           std::string_view username,
                                                           std::string_view password,
                                                           std::int64_t vpn_server_id, std::int64_t ip_id);

} // namespace velk_lib::vpn::commands
