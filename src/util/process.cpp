/*
 * Starts child programs with posix_spawn, exchanges data with them over pipes and learns how they
 * ended through a pidfd. spawn prepares descriptors, environment and signal state and returns the
 * parent's ends of the pipes. run builds on it: one poll loop feeds the input and drains both
 * outputs under a deadline, a second waits for the end, and reap then collects the status. A
 * direct caller of spawn has to call reap itself, or the ended child stays a zombie.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

#ifndef P_PIDFD
// Has to stay below the includes so that a header's own definition is seen first. 3 is the value
// Linux uses.
#define P_PIDFD 3
#endif

namespace velk_lib::process {
namespace {

std::string os_error(int code) { return std::system_category().message(code); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The read end first, the write end second.
bool make_pipe(Fd& read, Fd& write) {
  int fds[2];
  // Setting close-on-exec at creation leaves no gap in which a program started by another thread
  // could inherit the ends. On failure errno is left for the caller.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read = Fd(fds[0]);
  write = Fd(fds[1]);
  return true;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" counts as a name in full, since substr then takes everything.
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  // A later entry of the same name replaces an earlier one, as it replaces
  // the inherited one: callers build a base environment and override it.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < extra.size() && !overridden; ++j)
      overridden = extra[j].first == extra[i].first;
    // For example A=1, B=2, A=3 adds B=2 and A=3. Names stay unique, so the child cannot pick up a
    // stale value.
    if (!overridden) env.push_back(fmt::format("{}={}", extra[i].first, extra[i].second));
  }
  return env;
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken. Without the self check, a
    // self-assignment would close the descriptor it should keep.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Spawned, std::string> spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return std::unexpected(std::string("empty command"));
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (request.stdin_mode == StdinMode::pipe) {
    if (!make_pipe(in_read, in_write)) return std::unexpected(os_error(errno));
  } else {
    in_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_read) return std::unexpected(os_error(errno));
  }
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
    return std::unexpected(os_error(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
  // originals do not.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  // Nothing of ours (sockets, the TUN device of another tunnel, files)
  // leaks into a program that runs as root.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Default dispositions (we ignore SIGPIPE) and no blocked signals, so the
  // program reacts to SIGTERM and to a closed pipe as it should.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp only points into these strings, so env_text must live until the spawn call has returned.
  // The same holds for request.argv and argv.
  const auto env_text = environment_with(request.env);
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const auto& program = request.argv.front();
  // A name without a slash is looked up in the PATH of this process, not in one given through
  // request.env.
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The posix_spawn calls return the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(os_error(rc));

  // A child's pid is not reused until it has been reaped, so the number still names this child
  // even if it has already ended.
  Fd pidfd(pidfd_open(pid));
  if (!pidfd) {
    // Saved first because kill and waitpid may overwrite errno. Without a pidfd the child could
    // not be followed, so it is killed and reaped before the error is returned.
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("pidfd_open: {}", os_error(e)));
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

  Spawned spawned;
  spawned.pid = pid;
  spawned.pidfd = std::move(pidfd);
  // With the other mode spawned.in stays empty. Only the parent's ends are moved out: a write end
  // of out or err kept open in this process would hold back end of file.
  if (request.stdin_mode == StdinMode::pipe) spawned.in = std::move(in_write);
  spawned.out = std::move(out_read);
  spawned.err = std::move(err_read);
  return spawned;
}

// The empty optional means the child is still running, which only a non-blocking call reports.
// Success consumes the status, so a second call for the same child gives an error.
std::optional<std::expected<Ended, std::string>> reap(int pidfd, bool block) {
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                            WEXITED | (block ? 0 : WNOHANG));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // With WNOHANG and nothing to report, waitid succeeds and leaves si_pid at zero.
    if (info.si_pid == 0) return std::nullopt;
    Ended ended;
    if (info.si_code == CLD_EXITED) {
      ended.exited = true;
      ended.code = info.si_status;
    } else {
      // Killed with or without a core dump, si_status holds the signal number.
      ended.signal = info.si_status;
    }
    return ended;
  }
}

std::string Output::status_text() const {
  if (timed_out) return "timed out";
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  // sigabbrev_np leaves out the "SIG", so signal 9 reads "signal: 9 (KILL)". It returns null for
  // an unknown number, hence the "?".
  return fmt::format("signal: {} ({})", signal, sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
}

std::string command_line(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

// An error is returned only when the program cannot be started. A non-zero exit, a signal or a
// timeout is reported in Output, together with what was read until then.
std::expected<Output, std::string> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return std::unexpected(std::string("empty command"));
  SpawnRequest request{argv, {}, {}, StdinMode::pipe};
  for (const auto& entry : options.env) {
    const auto eq = entry.find('=');
    request.env.emplace_back(entry.substr(0, eq),
                             eq == std::string::npos ? std::string() : entry.substr(eq + 1));
  }
  auto spawned = spawn(request);
  if (!spawned) return std::unexpected(fmt::format("failed to run {}: {}", argv[0], spawned.error()));
  Fd& in = spawned->in;
  Fd& out = spawned->out;
  Fd& err = spawned->err;
  // A blocking write larger than the room in the pipe could stall here while the child waits for
  // its own output to be read, and neither would move on.
  fcntl(in.get(), F_SETFL, O_NONBLOCK);

  Output result;
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its input.
  if (options.stdin_data.empty()) in.reset();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<char, 16384> buf{};
  while (out || err) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      pidfd_send_signal(spawned->pidfd.get(), SIGKILL);
      break;
    }
    std::array<pollfd, 3> fds{};
    int n = 0;
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    // The cap keeps the count within int. A wait that runs out just returns to the deadline check
    // above.
    const int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // Any event counts, not only POLLIN: a hang-up may come alone, and the read is what finds
      // end of file. After EINTR the entries are still zero and all are skipped.
      if (!fds[i].revents) continue;
      if (in && fds[i].fd == in.get()) {
        const ssize_t w =
            ::write(in.get(), options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A hard error, such as EPIPE from a child that closed its input, does not fail the run.
        // The rest is counted as written so that the pipe is closed below.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_data.size();
        if (written >= options.stdin_data.size()) in.reset();
        continue;
      }
      Fd& pipe = out && fds[i].fd == out.get() ? out : err;
      const ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r > 0) {
        (&pipe == &out ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe.reset();
      }
    }
  }
  // Input may still be unsent when both outputs have closed. Closing the pipe keeps a child that
  // reads to end of file from waiting until the deadline.
  in.reset();

  // A program that closed its output can still run: the time limit holds
  // for it too. The pidfd becomes readable when it ends.
  while (!result.timed_out) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      pidfd_send_signal(spawned->pidfd.get(), SIGKILL);
      break;
    }
    pollfd ended{spawned->pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }

  // This also runs after a timeout, so the killed child is collected and its signal recorded.
  // status_text checks timed_out first and still says "timed out". If the wait itself fails,
  // exit_code and signal keep their initial values.
  const auto ended = reap(spawned->pidfd.get(), true);
  if (ended && *ended) {
    if ((*ended)->exited) {
      result.exit_code = (*ended)->code;
    } else {
      result.signal = (*ended)->signal;
    }
  }
  return result;
}

} // namespace velk_lib::process
