/*
 * Starts and reaps child processes, runs an io_context on threads inside a network namespace, and
 * polls conditions against a deadline. A positive pid_ means a child that has not been reaped;
 * wait() resets it to -1, and the destructor, move assignment and stop() rely on that to leave a
 * finished process alone.
 */
#include "peer_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velk_test {

std::expected<BackgroundProcess, std::string> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                                       const std::filesystem::path& log) {
  // The pointers borrow from argv, and the array is ready before the fork, so the child allocates
  // nothing before exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected("cannot open " + log.string());
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return std::unexpected(std::string("fork failed"));
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    // A program that cannot be executed shows up as exit code 127, not as an error from start().
    // _Exit skips the exit handlers and stdio buffers inherited from the parent.
    std::_Exit(127);
  }
  ::close(out);
  return BackgroundProcess(pid);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop();
}

// Polling reaps a child that has ended, and its exit code is then gone: a later wait() returns
// empty.
bool BackgroundProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // Exit code 3 gives 3; death by SIGTERM gives -15.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    // Tested after waitpid, so a limit of zero still polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return 0;
  const pid_t pid = pid_;
  ::kill(pid, signal);
  if (auto code = wait(limit)) return *code;
  ::kill(pid, SIGKILL);
  return wait(std::chrono::seconds(5)).value_or(-SIGKILL);
}

NamespaceRuntime::NamespaceRuntime(const std::string& netns, int threads) : work_(context_.get_executor()) {
  const std::string path = "/run/netns/" + netns;
  for (int i = 0; i < threads; ++i) {
    // setns moves just the calling thread, so each one enters the namespace itself before it runs
    // handlers. The work guard already exists, which keeps run() from returning while nothing is
    // queued.
    threads_.emplace_back([this, path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter %s\n", path.c_str());
        std::abort(); // never let the runtime work in the host's namespace
      }
      ::close(fd);
      context_.run();
    });
  }
}

NamespaceRuntime::~NamespaceRuntime() {
  work_.reset();
  // Makes run() return even with operations pending; without it the joins could block forever.
  context_.stop();
  for (auto& t : threads_) t.join();
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The check runs at least once, even with a limit of zero.
  while (!check()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

} // namespace velk_test
