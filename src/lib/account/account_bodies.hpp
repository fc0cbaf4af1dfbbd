// The account command bodies and what they share: how a backend reply is
// judged and which store members a completed sign-in sets. The judging is
// pure; the bodies only call the backend and apply the result.
//
// Bodies take their arguments by value: the coroutine frame owns them from
// its first instruction on.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/account/account_commands.hpp"
#include "models/records.hpp"

namespace velk_lib::account {

using Backend = std::shared_ptr<const AccountBackend>;
using Body = boost::asio::awaitable<Outcome>;

// The base-address rule: the store's "temp-base-url", else the primary address.
std::string base_url(const AccountBackend& backend);

// The error of a refused reply: its message when it has one (an empty text
// too), else the operation's own text.
std::string refusal(const std::optional<std::string>& message, std::string_view fallback);

// A sign-in reply's account data when it accepted the sign-in (code 200 with
// data); else the message, `fallback`, or "Empty response from server".
std::expected<const models::SignUpResponseData*, std::string> accepted(const models::SignUpResponse& reply,
                                                                       std::string_view fallback);

// The store members a completed sign-in sets: the credentials (the backend's
// user name and password when its user record has them, else the ones that
// were sent), the account data as text, the new session marker when there is
// one, and null pending sign-up keys when `end_pending`.
nlohmann::json session_members(const models::SignUpResponseData& data, std::string_view sent_user,
                               std::string_view sent_password, std::optional<std::string> session_marker,
                               bool end_pending);

// Sets `members` in the store in one locked read-change-write.
std::expected<void, std::string> store_members(const nlohmann::json& members);

// Secure store and backend address.
Body secure_store_status();
Body is_first_run();
Body accept_file_fallback();
Body resolve_base_url(Backend backend);
Body logout();

// Sign-in and session.
Body check_auth();
Body get_login_data();
Body login(Backend backend, nlohmann::json args);
Body sync_account(Backend backend);

// Sign-up, codes and password reset.
Body sign_up(Backend backend, nlohmann::json args);
Body verify_otp(Backend backend, nlohmann::json args);
Body resend_otp(Backend backend, nlohmann::json args);
Body forgot_password(Backend backend, nlohmann::json args);
Body reset_password(Backend backend, nlohmann::json args);

} // namespace velk_lib::account
