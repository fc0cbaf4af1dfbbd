// check_auth, get_login_data, login and sync_account. The session lives in
// the store only: "logged_user_name", "logged_user_password",
// "key-access-token" (the marker check_auth looks for) and "login_response"
// (the account data of the last sign-in).

#include "api/client.hpp"
#include "lib/account/account_bodies.hpp"
#include "lib/account/device_identity.hpp"
#include "models/login/login_result.hpp"
#include "secure_store/random.hpp"
#include "secure_store/store.hpp"
#include "util/stop_texts.hpp"

namespace velk_lib::account {

namespace ss = secure_store;

namespace {

// Signs in at the backend and, when it accepts, stores the session (read
// from the store only after the reply, so members written meanwhile stay)
// and answers the page's login result built from this reply.
Body sign_in(Backend backend, std::string username, std::string password, std::string_view refused,
             bool new_marker) {
  const std::string base = base_url(*backend);
  const std::string device_id = get_or_create_device_id();
  auto op = api::call_login(base, username, password, device_id);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  auto data = accepted(*reply, refused);
  if (!data) co_return std::unexpected(data.error());

  std::optional<std::string> marker;
  if (new_marker) marker = ss::uuid_v4();
  auto stored = store_members(session_members(**data, username, password, std::move(marker), false));
  if (!stored) co_return std::unexpected(stored.error());
  co_return models::to_json(models::build_login_result(**data));
}

} // namespace

Body check_auth() { co_return ss::get_str("key-access-token").has_value(); }

Body get_login_data() {
  auto text = ss::get_str("login_response");
  if (!text) co_return std::unexpected(std::string(stop_texts::k_not_logged_in));
  auto data = models::read_record<models::SignUpResponseData>(*text);
  if (!data) co_return std::unexpected(data.error().to_string());
  co_return models::to_json(models::build_login_result(*data));
}

Body login(Backend backend, nlohmann::json args) {
  auto op = sign_in(std::move(backend), args.at("username").get<std::string>(),
                    args.at("password").get<std::string>(), "Login failed", true);
  co_return co_await std::move(op);
}

Body sync_account(Backend backend) {
  auto username = ss::get_str("logged_user_name");
  auto password = ss::get_str("logged_user_password");
  if (!username || !password) co_return std::unexpected(std::string(stop_texts::k_not_logged_in));
  // The marker stays: a sync refreshes the session, it does not start one.
  auto op = sign_in(std::move(backend), std::move(*username), std::move(*password), "Sync failed", false);
  co_return co_await std::move(op);
}

} // namespace velk_lib::account
