// Registration of the account bodies and the rules they share.
#include "lib/account/account_commands.hpp"

#include "lib/account/account_bodies.hpp"
#include "secure_store/store.hpp"

namespace velk_lib {

namespace account {

// The address is looked up on each call and not kept in `backend`, so a changed "temp-base-url"
// takes effect from the next command.
std::string base_url(const AccountBackend& backend) {
  return api::current_base_url(backend.addresses.primary);
}

std::string refusal(const std::optional<std::string>& message, std::string_view fallback) {
  return message ? *message : std::string(fallback);
}

// The pointer on success points into `reply`, so the caller must keep that reply alive and
// unchanged while using the data; passing a temporary would leave it dangling.
std::expected<const models::SignUpResponseData*, std::string> accepted(const models::SignUpResponse& reply,
                                                                       std::string_view fallback) {
  // The code is judged before the data: a reply with code 401, data and no message still yields
  // `fallback`.
  if (reply.code != 200) return std::unexpected(refusal(reply.message, fallback));
  if (!reply.data) return std::unexpected(std::string("Empty response from server"));
  return &*reply.data;
}

nlohmann::json session_members(const models::SignUpResponseData& data, std::string_view sent_user,
                               std::string_view sent_password, std::optional<std::string> session_marker,
                               bool end_pending) {
  // User name and password fall back separately. A record with user name "ann" but no password
  // stores "ann" with `sent_password`; without a record both sent values are stored.
  const models::UserData* user = data.user_info ? &*data.user_info : nullptr;
  nlohmann::json members = nlohmann::json::object();
  members["logged_user_name"] = user && user->user_name ? *user->user_name : std::string(sent_user);
  members["logged_user_password"] =
      user && user->user_password ? *user->user_password : std::string(sent_password);
  // Without a marker the key is left out altogether, so store_members keeps the marker already
  // stored.
  if (session_marker) members["key-access-token"] = std::move(*session_marker);
  members["login_response"] = models::to_json_text(data);
  if (end_pending) {
    // Null is a value here, not a removal: store_members assigns it, so the keys stay in the store
    // holding null.
    members["pending_username"] = nullptr;
    members["pending_password"] = nullptr;
  }
  return members;
}

std::expected<void, std::string> store_members(const nlohmann::json& members) {
  return secure_store::update_store([&](nlohmann::json& store) {
    // The merge is shallow: a listed key has its whole value replaced, and keys not listed keep
    // theirs.
    for (const auto& [key, value] : members.items()) store[key] = value;
  });
}

} // namespace account

void add_account_bodies(CommandBodies& bodies, AccountBackend settings) {
  using nlohmann::json;
  // One immutable copy serves all the bodies that need it. The lambdas share ownership, so it
  // outlives this function.
  auto backend = std::make_shared<const AccountBackend>(std::move(settings));
  auto& t = bodies.tasks;
  // The lambdas only start the coroutines, which copy what they need.
  t["secure_store_status"] = [](CommandContext&, const json&) { return account::secure_store_status(); };
  t["is_first_run"] = [](CommandContext&, const json&) { return account::is_first_run(); };
  t["accept_file_fallback"] = [](CommandContext&, const json&) { return account::accept_file_fallback(); };
  // The body receives its own shared pointer, so a running coroutine doesn't depend on the
  // lambda's capture.
  t["resolve_base_url"] = [backend](CommandContext&, const json&) {
    return account::resolve_base_url(backend);
  };
  t["logout"] = [](CommandContext&, const json&) { return account::logout(); };
  t["check_auth"] = [](CommandContext&, const json&) { return account::check_auth(); };
  t["get_login_data"] = [](CommandContext&, const json&) { return account::get_login_data(); };
  t["login"] = [backend](CommandContext&, const json& args) { return account::login(backend, args); };
  t["sync_account"] = [backend](CommandContext&, const json&) { return account::sync_account(backend); };
  t["sign_up"] = [backend](CommandContext&, const json& args) { return account::sign_up(backend, args); };
  t["verify_otp"] = [backend](CommandContext&, const json& args) {
    return account::verify_otp(backend, args);
  };
  t["resend_otp"] = [backend](CommandContext&, const json& args) {
    return account::resend_otp(backend, args);
  };
  t["forgot_password"] = [backend](CommandContext&, const json& args) {
    return account::forgot_password(backend, args);
  };
  // The arguments are not checked here. A missing or non-string member throws inside the
  // coroutine, so the exception appears when the body is awaited, not when this lambda is called.
  t["reset_password"] = [backend](CommandContext&, const json& args) {
    return account::reset_password(backend, args);
  };
}

} // namespace velk_lib
