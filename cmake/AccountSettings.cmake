# Build-time settings of the account client. None has a built-in value: pass
# them when configuring, e.g.
#   cmake --preset default -DVELK_BACKEND_PRIMARY_URL=https://api.example.net/ \
#     "-DVELK_BACKEND_FALLBACK_URLS=https://a.example/;https://b.example/;..." \
#     "-DVELK_PUBLIC_IP_URLS=https://ip.example/;https://ip.example.org/" \
#     -DVELK_APPLICATION_ID=... -DVELK_GOOGLE_CLIENT_ID=... -DVELK_GOOGLE_CLIENT_SECRET=... \
#     -DVELK_GOOGLE_AUTH_ENDPOINT=... -DVELK_GOOGLE_TOKEN_ENDPOINT=... -DVELK_GOOGLE_ISSUER=...
# Secrets belong in the build environment, never in the repository.

set(VELK_BACKEND_PRIMARY_URL "" CACHE STRING "Primary backend base address (https://..., ending in /)")
set(VELK_BACKEND_FALLBACK_URLS "" CACHE STRING "The 19 fallback backend base addresses, in order (a ;-list)")
set(VELK_PUBLIC_IP_URLS "" CACHE STRING "The two public-address echo services, in the order they are asked (a ;-list of https addresses)")
set(VELK_APPLICATION_ID "" CACHE STRING "Application identifier sent by sign-in requests (26 characters a-z, 0-9)")
set(VELK_GOOGLE_CLIENT_ID "" CACHE STRING "Google sign-in client identifier")
set(VELK_GOOGLE_CLIENT_SECRET "" CACHE STRING "Google sign-in client secret")
set(VELK_GOOGLE_AUTH_ENDPOINT "" CACHE STRING "Google sign-in authorization endpoint (https URL)")
set(VELK_GOOGLE_TOKEN_ENDPOINT "" CACHE STRING "Google sign-in token endpoint (https URL)")
set(VELK_GOOGLE_ISSUER "" CACHE STRING "Issuer identifier that Google ID tokens must carry")
mark_as_advanced(VELK_GOOGLE_CLIENT_SECRET)

function(velk_check_base_url url what)
  if(NOT url MATCHES "^https://[^ \"\\\\]+/$")
    message(FATAL_ERROR "${what} must be an https:// address ending in /: '${url}'")
  endif()
endfunction()

if(VELK_BACKEND_PRIMARY_URL)
  velk_check_base_url("${VELK_BACKEND_PRIMARY_URL}" "VELK_BACKEND_PRIMARY_URL")
else()
  message(STATUS "VELK_BACKEND_PRIMARY_URL is not set: the build cannot reach a backend")
endif()
list(LENGTH VELK_BACKEND_FALLBACK_URLS velk_fallback_count)
foreach(url IN LISTS VELK_BACKEND_FALLBACK_URLS)
  velk_check_base_url("${url}" "VELK_BACKEND_FALLBACK_URLS")
endforeach()
if(velk_fallback_count GREATER 0 AND NOT velk_fallback_count EQUAL 19)
  message(WARNING "VELK_BACKEND_FALLBACK_URLS holds ${velk_fallback_count} addresses, not 19")
endif()
list(LENGTH VELK_PUBLIC_IP_URLS velk_public_ip_count)
foreach(url IN LISTS VELK_PUBLIC_IP_URLS)
  if(NOT url MATCHES "^https://[^ \"\\\\]+$")
    message(FATAL_ERROR "VELK_PUBLIC_IP_URLS must hold https:// addresses: '${url}'")
  endif()
endforeach()
if(velk_public_ip_count EQUAL 0)
  message(STATUS "VELK_PUBLIC_IP_URLS is not set: the build cannot tell the public address")
elseif(NOT velk_public_ip_count EQUAL 2)
  message(WARNING "VELK_PUBLIC_IP_URLS holds ${velk_public_ip_count} addresses, not 2")
endif()
string(LENGTH "${VELK_APPLICATION_ID}" velk_app_id_length)
if(VELK_APPLICATION_ID AND (NOT velk_app_id_length EQUAL 26 OR NOT VELK_APPLICATION_ID MATCHES "^[a-z0-9]+$"))
  message(FATAL_ERROR "VELK_APPLICATION_ID must be 26 characters a-z and 0-9")
endif()
foreach(value IN ITEMS "${VELK_GOOGLE_CLIENT_ID}" "${VELK_GOOGLE_CLIENT_SECRET}" "${VELK_GOOGLE_AUTH_ENDPOINT}"
                       "${VELK_GOOGLE_TOKEN_ENDPOINT}" "${VELK_GOOGLE_ISSUER}")
  if(value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "Google sign-in settings may not hold quotes, backslashes or line breaks")
  endif()
endforeach()

string(REPLACE ";" " " VELK_BACKEND_FALLBACK_URLS_TEXT "${VELK_BACKEND_FALLBACK_URLS}")
string(REPLACE ";" " " VELK_PUBLIC_IP_URLS_TEXT "${VELK_PUBLIC_IP_URLS}")
set(VELK_SETTINGS_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/api/build_settings.h.in ${VELK_SETTINGS_INCLUDE_DIR}/velk_build_settings.h @ONLY)
