// The backend's Google sign-in carries no proof of the Google sign-in itself
// (only the e-mail address); that is the backend's protocol.
#include "lib/account/google_login.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/client.hpp"
#include "api/resolve.hpp"
#include "lib/account/device_identity.hpp"
#include "secure_store/random.hpp"
#include "secure_store/store.hpp"

namespace velk_lib {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<models::LoginResult, std::string>> google_login(
    std::shared_ptr<google_oauth::UrlOpener> opener, GoogleLoginOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, options.limit);
  // Whichever ends first cancels the other; a cancelled sign-in closes its listener.
  auto sign_in_op = google_oauth::run_inner(opener, options.oauth);
  auto limit_op = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(sign_in_op) || std::move(limit_op);
  auto first = co_await std::move(race);
  if (first.index() == 1) {
    co_return std::unexpected(std::string("Sign-in timed out \u2014 close the browser tab and try again."));
  }
  auto email = std::get<0>(std::move(first));
  if (!email) co_return std::unexpected(email.error());

  const std::string password = google_oauth::random_throwaway_password();
  const std::string base = options.base_url ? *options.base_url : api::current_base_url();
  const std::string device_id = get_or_create_device_id();
  const std::string account = *email;
  auto sign_in = api::call_google_login(base, account, password, device_id);
  auto reply = co_await std::move(sign_in);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != 200) {
    co_return std::unexpected(reply->message ? *reply->message : std::string("Google sign-in failed"));
  }
  if (!reply->data) co_return std::unexpected(std::string("Empty response from server"));
  const models::SignUpResponseData& data = *reply->data;

  const auto* user = data.user_info ? &*data.user_info : nullptr;
  auto stored = secure_store::update_store([&](nlohmann::json& store) {
    store["logged_user_name"] = user && user->user_name ? *user->user_name : *email;
    store["logged_user_password"] = user && user->user_password ? *user->user_password : password;
    store["key-access-token"] = secure_store::uuid_v4();
    store["login_response"] = models::to_json_text(data);
  });
  if (!stored) co_return std::unexpected(stored.error());
  co_return models::build_login_result(data);
}

} // namespace velk_lib
