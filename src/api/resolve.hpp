// Choice of a reachable backend address.
//
// A probe proves that an address reaches this backend, not just some web
// server: it sends a random nonce and needs it echoed in the reply body.
// resolve_base_url probes the stored (or primary) address, and when that
// fails races all fallback addresses at once; the first to answer wins, the
// rest are stopped, and the winner is stored under "temp-base-url".
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/settings.hpp"

namespace velk_lib::api {

// Time limits for the reply head of a probe; the body then has the client's
// 30-second total limit.
struct ProbeLimits {
  std::chrono::milliseconds candidate{std::chrono::seconds(10)}; // stored or primary address
  std::chrono::milliseconds fallback{std::chrono::seconds(3)};   // each fallback address
};

// GET base + "ping.php?nocache=<ms>&device_id=<nonce>": true when the head
// arrives within `head_limit` and the body contains the nonce (any status).
// Blocks; a stop request ends it with false at once.
bool probe_blocking(const std::string& base, const std::string& nonce, std::chrono::milliseconds head_limit,
                    std::stop_token stop = {});
boost::asio::awaitable<bool> probe(std::string base, std::string nonce, std::chrono::milliseconds head_limit);

// Finds and stores a reachable address. Errors: "No reachable endpoint.
// Check your internet connection." (nothing stored), the store's text
// (e.g. "secure store not initialized"), or k_no_backend, with nothing
// probed, when there is no address at all (a build without a backend).
boost::asio::awaitable<std::expected<void, std::string>> resolve_base_url();
boost::asio::awaitable<std::expected<void, std::string>> resolve_base_url(BackendAddresses addresses,
                                                                          ProbeLimits limits = {});

// The base-address rule of every backend call: "temp-base-url" from the
// store, else the configured primary address. In a build without a backend
// address that is empty, and every call of the client refuses an empty base
// with k_no_backend before anything is sent or looked up.
std::string current_base_url();
std::string current_base_url(const std::string& primary);

} // namespace velk_lib::api
