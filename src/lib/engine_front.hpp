// The choice of the process's one engine front at program start.
//
// VELKVPN_BACKEND, ASCII-lower-cased and untrimmed, equal to "inprocess",
// "in_process" or "in-process" selects the in-process engine; anything else,
// an unset variable or a value that is not UTF-8 selects the client of the
// privileged service. The choice is announced on standard error before the
// front is created.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vpn/vpn_backend.hpp"

namespace velk_lib {

enum class EngineMode { in_process, daemon };

// `value` is the variable's raw bytes, or none when it is unset.
EngineMode engine_mode_from(std::optional<std::string_view> value);

// The announcement, without its line end.
std::string engine_choice_line(EngineMode mode);

// Creates the engine front for `mode`. In service mode the socket path is
// fixed now (VELKVPN_SOCKET_PATH is read once, here).
std::shared_ptr<vpn::VpnBackend> make_engine_front(EngineMode mode);

} // namespace velk_lib
