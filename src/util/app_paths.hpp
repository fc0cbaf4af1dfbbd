// The application identifier and the per-user data folder named after it.
//
// Both programs know the identifier; only the desktop program keeps files in
// the data folder (the encrypted store and its fallback key).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk_lib {

// The application identifier: names the data folder and the keyring service.
inline constexpr std::string_view app_identifier = "com.velk.app";

// "$XDG_DATA_HOME/com.velk.app" when XDG_DATA_HOME holds an absolute path,
// else "$HOME/.local/share/com.velk.app" (the home folder from HOME, or the
// password database when HOME is unset or not absolute). Fails with
// "unknown path" when neither can be determined. Read anew on every call;
// nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir();

} // namespace velk_lib
