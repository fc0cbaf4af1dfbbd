// Look-ups the supervised tunnel programs need: which program to run, the
// environment, and the private folders their runs keep their files in.
// Plain functions over the file system and the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk_lib::vpn::in_process::supervisor {

// The path exists and, after symbolic links, is a regular file.
bool is_file(const std::filesystem::path& path);
// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_dir();
// $TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();
// Creates "<temp>/<prefix><pid>-<seq>" as a new folder with mode 0700;
// error "create temp dir: <e>".
std::expected<std::filesystem::path, std::string> make_private_dir(std::string_view prefix,
                                                                   std::uint64_t seq);
// Removes a folder with everything in it; the error text on failure.
std::optional<std::string> remove_tree(const std::filesystem::path& folder);

// A value of the environment that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Which program to run for a supervised tunnel program `name` (first hit):
// the path in the environment variable `env_var` when it names a file,
// `name` beside the running executable, /usr/sbin, /usr/bin, /sbin, else the
// bare name. `rejected_override` holds a set variable that named no file, for
// the caller's own warning.
struct ProgramChoice {
  std::string program;
  std::optional<std::string> rejected_override;
};
ProgramChoice resolve_program(std::string_view name, const char* env_var);

} // namespace velk_lib::vpn::in_process::supervisor
