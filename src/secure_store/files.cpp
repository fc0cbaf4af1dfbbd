/*
 * Reads and replaces whole files with POSIX calls, reporting failures as text. A replacement is
 * prepared under a temporary name and takes over the real one by a rename, so a failure up to that
 * point leaves the old file in place. The order of write, flush, close and rename is what makes
 * this hold.
 */
#include "secure_store/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "secure_store/random.hpp"

namespace velk_lib::secure_store::files {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// Sole owner of a descriptor; copying is barred because two owners would close it twice. release()
// leaves -1 behind, which the destructor ignores.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// write may accept fewer bytes than asked: if 4096 of 10000 are taken, the loop goes on with the
// remaining 5904. On false, errno still holds the cause.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends 12 hex digits from 6 random bytes; a byte 0xA7 adds "a7". The name stays in the target's
// folder, as rename cannot cross file systems.
std::string temp_name(const std::filesystem::path& path) {
  std::uint8_t r[6];
  random_bytes(r);
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix = ".tmp-";
  for (auto b : r) {
    suffix += hex[b >> 4];
    suffix += hex[b & 15];
  }
  return path.string() + suffix;
}

} // namespace

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<void, std::string> replace_atomically(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> data) {
  const std::string temp = temp_name(path);
  // O_EXCL makes an existing file of that name an error instead of reusing it.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Takes the error by value, since close and unlink may overwrite errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  // The umask may have taken more than it should; the owner needs both bits.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), data.data(), data.size())) return fail(errno);
  // Must precede the rename, or a crash could leave the final name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // The descriptor is released first, so a failed close is not repeated by the destructor.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  // Make the rename itself durable; a failure here changes nothing visible.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that already exists is not an error; the error_code form reports failures without
  // throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

} // namespace velk_lib::secure_store::files
