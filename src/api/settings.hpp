// The account client's build-time settings (cmake/AccountSettings.cmake):
// backend addresses, the public-address echo services, the application identifier of sign-in requests and the
// Google sign-in client. Empty when the build did not set them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::api {

struct BackendAddresses {
  std::string primary;                // ends in "/"
  std::vector<std::string> fallbacks; // 19 in a complete build, in probing order
};

const BackendAddresses& configured_addresses();

// The answer of every backend call in a build without a primary address.
inline constexpr std::string_view k_no_backend =
    "This build has no account backend: configure it with VELK_BACKEND_PRIMARY_URL";

// The two public-address echo services (https), in the order they are asked.
const std::vector<std::string>& public_ip_urls();

// 26 characters a-z and 0-9, the same for every installation.
std::string_view application_id();

std::string_view google_client_id();
std::string_view google_client_secret(); // never logged
std::string_view google_auth_endpoint();
std::string_view google_token_endpoint();
std::string_view google_issuer();

} // namespace velk_lib::api
