// The error texts on which the page stops retrying a connect: an error whose
// text contains one of them is one that another attempt cannot mend. The
// writers of such errors build them from these constants (most write a
// longer message that begins or ends with one), and the page keeps the same
// list in the same order (`STOP_TEXTS`, ui/src/screens/dashboard/connect.ts);
// tests/lib/handler/page_contract_test.cpp holds the two lists together.
//
// The writers live in the account client, the engine and the desktop side,
// which share no folder above this one.
#pragma once

#include <string_view>

namespace velk_lib::stop_texts {

// A configuration download the backend refused with 426; the backend's
// message follows.
inline constexpr char k_upgrade_required[] = "UPGRADE_REQUIRED:";
// The tunnel did not come up within the connect timeout.
inline constexpr char k_connection_timed_out[] = "connection timed out";
// The tunnel program's server refused the credentials.
inline constexpr char k_authentication_failed[] = "authentication failed";
inline constexpr char k_already_connected[] = "Already connected";
// A newer connect or a disconnect took over while this one was under way.
inline constexpr char k_connection_superseded[] = "connection superseded";
inline constexpr char k_not_logged_in[] = "Not logged in";
inline constexpr char k_server_not_found[] = "Selected server not found";
inline constexpr char k_no_ip_address[] = "has no IP address";

// All of them, in the page's order.
inline constexpr std::string_view k_all[] = {
    k_upgrade_required,      k_connection_timed_out, k_authentication_failed, k_already_connected,
    k_connection_superseded, k_not_logged_in,        k_server_not_found,      k_no_ip_address,
};

} // namespace velk_lib::stop_texts
