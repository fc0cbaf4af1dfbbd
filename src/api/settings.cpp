/*
 * Turns the build's macros into the values the account client reads at run time. The address lists
 * are split at whitespace and kept in function-local statics; the single values are returned
 * directly as views.
 */
#include "api/settings.hpp"

#include "util/text.hpp"
#include "velk_build_settings.h"

namespace velk_lib::api {

// Built once, on the first call, even if several threads call together; the reference then stays
// valid until the program exits. Fallbacks keep the order of the macro's text.
const BackendAddresses& configured_addresses() {
  static const BackendAddresses addresses = [] {
    BackendAddresses a;
    a.primary = VELK_BACKEND_PRIMARY_URL;
    for (auto url : text::split_whitespace(VELK_BACKEND_FALLBACK_URLS)) a.fallbacks.emplace_back(url);
    return a;
  }();
  return addresses;
}

const std::vector<std::string>& public_ip_urls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> list;
    for (auto url : text::split_whitespace(VELK_PUBLIC_IP_URLS)) list.emplace_back(url);
    return list;
  }();
  return urls;
}

std::string_view application_id() { return VELK_APPLICATION_ID; }
std::string_view google_client_id() { return VELK_GOOGLE_CLIENT_ID; }
std::string_view google_client_secret() { return VELK_GOOGLE_CLIENT_SECRET; }
std::string_view google_auth_endpoint() { return VELK_GOOGLE_AUTH_ENDPOINT; }
std::string_view google_token_endpoint() { return VELK_GOOGLE_TOKEN_ENDPOINT; }
std::string_view google_issuer() { return VELK_GOOGLE_ISSUER; }

} // namespace velk_lib::api
