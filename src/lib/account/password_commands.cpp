// forgot_password and reset_password. Neither touches the store beyond the
// base address: the reset flow keeps nothing locally, and a reset does not
// sign the user in.

#include "api/client.hpp"
#include "lib/account/account_bodies.hpp"

namespace velk_lib::account {

Body forgot_password(Backend backend, nlohmann::json args) {
  auto op = api::call_forgot_password(base_url(*backend), args.at("username").get<std::string>());
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != 200) co_return std::unexpected(refusal(reply->message, "Failed to send reset code"));
  co_return nullptr;
}

Body reset_password(Backend backend, nlohmann::json args) {
  const std::string password = args.at("password").get<std::string>();
  if (password != args.at("confirmPassword").get<std::string>()) {
    co_return std::unexpected(std::string("Passwords do not match"));
  }
  auto op = api::call_reset_password(base_url(*backend), args.at("username").get<std::string>(), password);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != 200) co_return std::unexpected(refusal(reply->message, "Password reset failed"));
  co_return nullptr;
}

} // namespace velk_lib::account
