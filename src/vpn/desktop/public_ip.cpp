/*
 * Finds the public address by blocking HTTP requests handed to api::run_blocking, while the
 * calling coroutine awaits the answer. The services are tried in list order and the first
 * acceptable reply ends the search.
 */
#include "vpn/desktop/public_ip.hpp"

#include <functional>

#include "api/blocking.hpp"
#include "api/http.hpp"
#include "api/settings.hpp"
#include "util/net_addr.hpp"
#include "util/text.hpp"

namespace velk_lib::vpn::commands {

namespace {

using Answer = std::expected<std::string, std::string>;

Answer ask_in_turn(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  for (const auto& url : urls) {
    api::http::Request request;
    request.method = "GET";
    request.url = url;
    // The limit applies to each request anew, so two services at 5 s each can take about 10 s
    // together.
    request.total_limit = limit;
    auto response = api::http::perform(request);
    // Failures are dropped without a trace; an empty list gives the same final error.
    if (!response || response->body_error) continue;
    if (auto address = address_from_reply(EchoReply{response->status, response->body})) return *address;
  }
  return std::unexpected(std::string("Could not reach public IP service"));
}

} // namespace

std::optional<std::string> address_from_reply(const EchoReply& reply) {
  if (reply.status < 200 || reply.status > 299) return std::nullopt;
  if (!text::is_utf8(reply.body)) return std::nullopt;
  const std::string_view trimmed = text::trim(reply.body);
  // Parsing only validates: the service's own spelling of the address is returned, not a
  // normalised one.
  if (!net::parse_ip(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<Answer> query_public_ip(std::vector<std::string> urls,
                                               std::chrono::milliseconds limit) {
  // The job owns its list and so needs nothing from this coroutine's frame.
  std::function<Answer()> job = [urls = std::move(urls), limit] { return ask_in_turn(urls, limit); };
  auto operation = api::run_blocking(std::move(job));
  Answer answer = co_await std::move(operation);
  co_return answer;
}

boost::asio::awaitable<Answer> query_public_ip() {
  std::vector<std::string> urls = api::public_ip_urls();
  auto operation = query_public_ip(std::move(urls));
  Answer answer = co_await std::move(operation);
  co_return answer;
}

} // namespace velk_lib::vpn::commands
