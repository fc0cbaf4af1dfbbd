// sign_up, verify_otp and resend_otp: an account is created, its e-mailed
// code confirmed, and the new user signed in with the password that sign_up
// left in the store ("pending_password") until that sign-in is stored.

#include "api/client.hpp"
#include "lib/account/account_bodies.hpp"
#include "lib/account/device_identity.hpp"
#include "models/login/login_result.hpp"
#include "secure_store/random.hpp"
#include "secure_store/store.hpp"

namespace velk_lib::account {

namespace ss = secure_store;

namespace {

constexpr std::string_view sign_up_context = "sign_up";

Outcome otp_result(std::optional<models::LoginResult> login) {
  models::OtpResult result;
  result.isLoginSuccess = login.has_value();
  result.loginData = std::move(login);
  return models::to_json(result);
}

} // namespace

Body sign_up(Backend backend, nlohmann::json args) {
  const std::string username = args.at("username").get<std::string>();
  const std::string password = args.at("password").get<std::string>();
  if (password != args.at("confirmPassword").get<std::string>()) {
    co_return std::unexpected(std::string("Passwords do not match"));
  }
  const std::string base = base_url(*backend);
  const std::string device_id = get_or_create_device_id();
  // Kept before the request: the code screen's resend and the sign-in after
  // the code need the password whatever this request's outcome.
  auto pending = store_members({{"pending_username", username}, {"pending_password", password}});
  if (!pending) co_return std::unexpected(pending.error());

  auto op = api::call_sign_up(base, username, password, device_id);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != 200) co_return std::unexpected(refusal(reply->message, "Sign up failed"));
  co_return username;
}

Body verify_otp(Backend backend, nlohmann::json args) {
  const std::string username = args.at("username").get<std::string>();
  const std::string base = base_url(*backend);
  auto verify_op = api::call_verify_otp(base, username, args.at("token").get<std::string>());
  auto verified = co_await std::move(verify_op);
  if (!verified) co_return std::unexpected(verified.error());
  if (verified->code != 200) co_return std::unexpected(refusal(verified->message, "Invalid code"));
  // A reset code only confirms; the page then asks for the new password.
  if (args.at("otpContext").get<std::string>() != sign_up_context) co_return otp_result(std::nullopt);

  const std::string password = ss::get_str("pending_password").value_or("");
  const std::string device_id = get_or_create_device_id();
  auto login_op = api::call_login(base, username, password, device_id);
  auto reply = co_await std::move(login_op);
  // The account exists and is confirmed either way: a failed sign-in only
  // sends the user to the sign-in screen, with the pending keys kept.
  if (!reply) co_return otp_result(std::nullopt);
  auto data = accepted(*reply, "");
  if (!data) co_return otp_result(std::nullopt);

  auto stored = store_members(session_members(**data, username, password, ss::uuid_v4(), true));
  if (!stored) co_return std::unexpected(stored.error());
  co_return otp_result(models::build_login_result(**data));
}

Body resend_otp(Backend backend, nlohmann::json args) {
  const std::string base = base_url(*backend);
  const std::string password = ss::get_str("pending_password").value_or("");
  auto op = api::call_resend_otp(base, args.at("username").get<std::string>(), password,
                                 args.at("otpContext").get<std::string>());
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != 200) co_return std::unexpected(refusal(reply->message, "Failed to resend code"));
  co_return nullptr;
}

} // namespace velk_lib::account
