// Launch at login: one desktop entry in ~/.config/autostart, named after the
// product, that starts the running program (or the AppImage it came from) at
// the user's next login.
//
// The manager holds only the entry name, the launch target and the extra
// launch arguments; the entry file itself is the whole state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velk_lib {

class AutostartManager {
public:
  AutostartManager(std::string entry_name, std::filesystem::path launch_target,
                   std::vector<std::string> launch_args = {});

  // Writes the entry (creating ~/.config and ~/.config/autostart, mode 0700,
  // when they are missing). Errors are the system's texts of the failed
  // operation.
  std::expected<void, std::string> enable() const;
  // Deletes the entry when it exists.
  std::expected<void, std::string> disable() const;
  // Whether the entry file exists and its details can be read.
  std::expected<bool, std::string> is_enabled() const;

  // ~/.config/autostart/<name>.desktop, or an error when no home folder is known.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // The entry's eight lines, joined by line feeds, no final line end.
  std::string entry_text() const;

  const std::string& entry_name() const { return entry_name_; }
  const std::filesystem::path& launch_target() const { return launch_target_; }

private:
  std::string entry_name_;
  std::filesystem::path launch_target_;
  std::vector<std::string> launch_args_;
};

// One argument of an Exec line: quoted when it holds a blank or a reserved
// character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes; the
// string-value escape of backslashes and the field-code escape of "%" are
// applied as well, so the launcher reads back exactly `arg`.
std::string exec_argument(const std::string& arg);

// The program file to launch at login: $APPIMAGE when set (the image the
// program runs from), else the running executable.
std::filesystem::path current_launch_target();

// The user's home folder: $HOME, else the password database.
std::expected<std::filesystem::path, std::string> home_folder();

} // namespace velk_lib
