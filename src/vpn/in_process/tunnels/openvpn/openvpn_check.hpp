// The check of an OpenVPN profile before openvpn runs it.
//
// The profile comes from outside and openvpn runs as root, so a profile may
// hold only the directives of a client profile that run no program, load no
// code, write no file, read no file of this computer and hand control to no
// one; a directive that takes a file is admitted only inline. Anything else
// is refused before anything is made, and the profile as written, with our
// credentials line, passes the same check. The check reads the profile
// exactly as openvpn reads it (through the profile reader of src/vpn); a
// line openvpn could not read is refused too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk_lib::vpn::in_process::openvpn {

// The error text for a profile that must not be run, or none. Names the
// first directive that is not admitted, or the unreadable line, e.g.
//   OpenVPN profile refused: directive "up" is not allowed (it is not one of the client settings this app
//   accepts) OpenVPN profile refused: directive "ca" is not allowed with a file name (it reads a file of this
//   computer; ...) OpenVPN profile refused: line 3 has no closing quotation mark
// The profile's own "auth-user-pass" may only be the bare line that
// rewrite_profile() replaces.
std::optional<std::string> refused_directive(std::string_view profile);

// The same check of the file prepare() writes, as openvpn reads it: there the
// only credentials line admitted is our own "auth-user-pass OWN_CREDENTIALS".
std::optional<std::string> refused_written(std::string_view written, std::string_view own_credentials);

} // namespace velk_lib::vpn::in_process::openvpn
