/*
 * Picks the program to run and manages the folders its files live in. resolve_program tries an
 * override from the environment, then the running executable's folder, then fixed system folders,
 * testing candidates with is_file. Failures come back as false, an empty optional or an error
 * text, and no state is kept between calls.
 */
#include "vpn/in_process/supervision/lookups.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace {

std::string os_error(int code) { return std::system_category().message(code); }

} // namespace

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The first hit fills choice.program and later steps test it for empty, so their order is the
// priority. An override that names no file is recorded and the search goes on: with /opt/none set,
// rejected_override holds that path and program may still become /usr/sbin/openvpn.
ProgramChoice resolve_program(std::string_view name, const char* env_var) {
  ProgramChoice choice;
  if (auto env = env_text(env_var)) {
    if (is_file(*env)) {
      choice.program = *env;
    } else {
      choice.rejected_override = *env;
    }
  }
  if (choice.program.empty()) {
    if (auto dir = executable_dir(); dir && is_file(*dir / name)) choice.program = (*dir / name).string();
  }
  for (const std::string_view folder : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
    if (!choice.program.empty()) break;
    if (auto candidate = std::string(folder) + std::string(name); is_file(candidate))
      choice.program = candidate;
  }
  if (choice.program.empty()) choice.program = std::string(name);
  return choice;
}

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

std::expected<std::filesystem::path, std::string> make_private_dir(std::string_view prefix,
                                                                   std::uint64_t seq) {
  // mkdir fails when the path exists, so a folder or link already there is never taken over; a
  // caller needs a seq not in use by this process.
  const auto path = temp_dir() / fmt::format("{}{}-{}", prefix, ::getpid(), seq);
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("create temp dir: {}", os_error(errno)));
  // The mode must not depend on the process's umask.
  ::chmod(path.c_str(), 0700);
  return path;
}

std::optional<std::string> remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that is already gone counts as success, since remove_all reports no error for it.
  std::filesystem::remove_all(folder, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

} // namespace velk_lib::vpn::in_process::supervisor
