// Resolution of the per-user data folder from the environment.
#include "util/app_paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace velk_lib {

namespace {

// Unset, empty and relative values all give an empty path, so callers need only test empty(). For
// an empty string value[0] is the terminating NUL, which is not '/'.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return std::filesystem::path(value);
}

std::filesystem::path home_dir() {
  if (auto home = absolute_env("HOME"); !home.empty()) return home;
  // No usable HOME: the password database still knows the account's home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no size to suggest, hence the fixed fallback. The strings in
  // entry point into this buffer, so the path is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  if (auto data_home = absolute_env("XDG_DATA_HOME"); !data_home.empty()) {
    return data_home / app_identifier;
  }
  auto home = home_dir();
  // Joining onto an empty path would give a relative ".local/share/...", which depends on the
  // working directory.
  if (home.empty()) return std::unexpected(std::string("unknown path"));
  return home / ".local" / "share" / app_identifier;
}

} // namespace velk_lib
