// One HTTP exchange on libcurl, blocking the calling thread.
//
// Every call builds its own easy handle (no connection is shared), verifies
// TLS certificates and host names against the system's authorities, and
// honours a total time limit. An optional head limit bounds only the wait for
// the response's status line and headers. A stop token aborts the exchange
// at once.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velk_lib::api::http {

struct Request {
  std::string method = "GET"; // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers; // "Name: value", sent in this order
  std::string body;                 // sent with POST
  std::chrono::milliseconds total_limit{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> head_limit;
};

// The most a response body may hold; backend replies are far smaller, and
// a longer one ends the transfer with body_error "reply body larger than 8 MiB".
inline constexpr std::size_t k_max_body_bytes = 8 * 1024 * 1024;

struct Response {
  long status = 0;
  std::string url;  // the final address
  std::string body; // the bytes that arrived
  // Set when the head arrived but the body could not be read whole (the
  // connection broke, the time limit ran out): the transfer's description.
  std::optional<std::string> body_error;
};

// The response, or the transport's description of why none arrived
// (connection, TLS, time limit, cancellation).
std::expected<Response, std::string> perform(const Request& request, std::stop_token stop = {});

// "502 Bad Gateway": the code and its standard reason phrase (the code alone
// when it has none).
std::string status_text(long status);

// For tests only: trust exactly the authorities in `ca_file` instead of the
// system's (verification stays on), and cap every total time limit. Passing
// nothing restores the defaults.
void set_test_overrides(std::optional<std::filesystem::path> ca_file,
                        std::optional<std::chrono::milliseconds> total_limit_cap);

} // namespace velk_lib::api::http
