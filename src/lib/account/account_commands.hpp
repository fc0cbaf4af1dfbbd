// The page's account commands: the secure store's readiness, the backend
// address, sign-in and the session, sign-up with its e-mailed code, password
// reset and logout. Every body answers the page's value or a plain English
// error text; none writes a log line of its own.
//
// Every store change is one locked read-change-write (update_store) made
// after the backend has answered, so members written meanwhile by another
// command survive.
#pragma once

#include <memory>

#include "api/resolve.hpp"
#include "api/settings.hpp"
#include "lib/handler/command_handler.hpp"

namespace velk_lib {

// Where the account commands find the backend: the build's addresses by
// default. The base-address rule of every call is the store's
// "temp-base-url", else `addresses.primary`.
struct AccountBackend {
  api::BackendAddresses addresses = api::configured_addresses();
  api::ProbeLimits probe_limits;
};

// Registers secure_store_status, is_first_run, accept_file_fallback,
// resolve_base_url, check_auth, get_login_data, login, sync_account, sign_up,
// verify_otp, resend_otp, forgot_password, reset_password and logout.
void add_account_bodies(CommandBodies& bodies, AccountBackend backend = {});

} // namespace velk_lib
