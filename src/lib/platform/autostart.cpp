// Writing, removing and checking the launch-at-login desktop entry.
#include "lib/platform/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk_lib {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

} // namespace

AutostartManager::AutostartManager(std::string entry_name, fs::path launch_target,
                                   std::vector<std::string> launch_args)
    : entry_name_(std::move(entry_name)),
      launch_target_(std::move(launch_target)),
      launch_args_(std::move(launch_args)) {}

// An empty HOME counts as unset and falls through to the password database. The result is a copy,
// so it stays valid after getpwuid reuses its static record.
std::expected<fs::path, std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::unexpected(std::string("cannot determine the home folder"));
}

// Inside an AppImage, /proc/self/exe points into a mount that disappears when the program ends, so
// APPIMAGE has to be checked first. The result is an empty path when the link cannot be read.
fs::path current_launch_target() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return fs::path(image);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::string exec_argument(const std::string& arg) {
  // Reserved characters of the Exec key: any of them (or a blank) forces
  // quoting.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish from the command line; it comes out as
  // "".
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    // This is the first of two escaping layers and must run before the second, because the
    // launcher undoes them in the opposite order. For the argument a$b, this pass gives "a\$b" and
    // the next one "a\\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // Then the escapes of a string value: a backslash doubles, so a quoted
  // literal backslash becomes four; "%" would start a field code.
  std::string out;
  for (char c : quoted) {
    // The percent sign is not in the reserved set, so 50% becomes 50%% without quotes.
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// The target and each argument are escaped separately, so the blanks added here are the only
// unquoted separators.
std::string AutostartManager::entry_text() const {
  std::string exec = exec_argument(launch_target_.string()) + " ";
  for (std::size_t i = 0; i < launch_args_.size(); ++i) {
    if (i) exec += ' ';
    exec += exec_argument(launch_args_[i]);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         entry_name_ +
         "\n"
         "Comment=" +
         entry_name_ +
         "startup script\n"
         "Exec=" +
         exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false";
}

std::expected<fs::path, std::string> AutostartManager::entry_path() const {
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / ".config" / "autostart" / (entry_name_ + ".desktop");
}

std::expected<void, std::string> AutostartManager::enable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // A new account may have no ~/.config yet (Debian's skeleton has none):
  // every missing level below the home folder is made, private as XDG
  // folders are; folders that exist keep their modes.
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  fs::path folder = *home;
  for (const char* level : {".config", "autostart"}) {
    folder /= level;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) continue;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const std::string text = entry_text();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> AutostartManager::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // lstat examines the link itself, so a dangling symbolic link is still found and removed.
  if (::lstat(path->c_str(), &st) != 0) return {}; // nothing to remove
  if (::unlink(path->c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Unlike disable, this follows links: an entry that is a dangling link reads as not enabled. A
// failed stat is an answer of false, and only an unknown home folder is an error.
std::expected<bool, std::string> AutostartManager::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

} // namespace velk_lib
