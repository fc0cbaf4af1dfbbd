/*
 * Holds a spawned program by its pidfd, so that signals, waits and the reap go through one
 * descriptor the event loop can poll. spawn fills an Impl with the pidfd and the pipe ends; the
 * pipes can then be taken out, while wait and wait_for watch the pidfd and collect the program's
 * end through try_reap. The reaped flag set there decides whether signal still sends and whether
 * destruction has to kill.
 */
#include "vpn/in_process/supervision/child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "util/process.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace {

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// How the program ended. None while it still runs.
std::optional<WaitResult> reap_now(int pidfd, bool block) {
  // Two layers come back: an empty optional means the program still runs, an error inside it means
  // the wait itself failed.
  auto ended = process::reap(pidfd, block);
  if (!ended) return std::nullopt;
  if (!*ended) return WaitResult(std::unexpected(ended->error()));
  return WaitResult(ExitStatus{(*ended)->exited, (*ended)->code, (*ended)->signal});
}

} // namespace

std::vector<std::string> argv_of(const Command& command) {
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

std::string ExitStatus::text() const {
  if (exited) return fmt::format("exit status: {}", code);
  // The name comes without its prefix, "KILL" for 9, which gives "signal: 9 (SIGKILL)". It is null
  // for numbers without a name, such as real-time signals.
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

std::string describe(const WaitResult& result) {
  return result ? result->text() : fmt::format("wait failed: {}", result.error());
}

struct Child::Impl {
  Impl(const asio::any_io_executor& executor, pid_t pid, int pidfd) : pid(pid), pidfd(executor, pidfd) {}

  ~Impl() {
    if (!reaped) kill_and_reap();
  }

  // The program's end, once known (reaped here or earlier).
  std::optional<WaitResult> try_reap(bool block) {
    // A process can be reaped only once, so the first result is kept and a later wait gets the
    // same one.
    if (reaped) return ended;
    auto result = reap_now(pidfd.native_handle(), block);
    if (result) {
      reaped = true;
      ended = result;
    }
    return result;
  }

  void kill_and_reap() {
    // The result is ignored: a program that has ended but was not reaped must still be collected
    // below.
    pidfd_send_signal(pidfd.native_handle(), SIGKILL);
    if (try_reap(false)) return;
    // The kernel needs a moment to end a killed program. A thread of its own
    // waits for that on the pidfd, so no thread of the event loop blocks.
    reaped = true;
    ended = WaitResult(std::unexpected(std::string("still ending after SIGKILL")));
    // release() takes the descriptor from the event loop without closing it. The thread owns it
    // from here and captures nothing of this Impl, which is being destroyed.
    const int fd = pidfd.release();
    std::thread([fd] {
      reap_now(fd, true);
      ::close(fd);
    }).detach();
  }

  pid_t pid;
  bool reaped = false;
  std::optional<WaitResult> ended;
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::posix::stream_descriptor> in, out, err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_->pid; }
bool Child::reaped() const { return impl_->reaped; }

std::optional<asio::posix::stream_descriptor> Child::take_stdin() {
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> Child::take_stdout() {
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> Child::take_stderr() {
  return std::exchange(impl_->err, std::nullopt);
}

bool Child::signal(int sig) {
  if (impl_->reaped) return false;
  return pidfd_send_signal(impl_->pidfd.native_handle(), sig) == 0;
}

asio::awaitable<WaitResult> Child::wait() {
  for (;;) {
    if (auto result = impl_->try_reap(false)) co_return *result;
    if (impl_->reaped) co_return WaitResult(std::unexpected(std::string("the program was reaped elsewhere")));
    // A pidfd turns readable when its process ends; the next round then reaps it.
    auto [ec] = co_await impl_->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    // Cancellation leaves as an exception, so it is not taken for a failed wait. The program stays
    // unreaped.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return WaitResult(std::unexpected(ec.message()));
  }
}

asio::awaitable<std::optional<WaitResult>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to succeed cancels the other. Index 0 means that wait() returned, with a status or
  // with a wait error. When the timer wins, the program is left running.
  auto first = co_await (wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The timer won; the program may still have ended meanwhile.
  if (auto result = impl_->try_reap(false)) co_return *result;
  co_return std::nullopt;
}

std::expected<Child, std::string> Child::spawn(const asio::any_io_executor& executor, const Command& command,
                                               StdinMode stdin_mode) {
  auto spawned = process::spawn(process::SpawnRequest{
      argv_of(command), command.cwd, command.env,
      stdin_mode == StdinMode::pipe ? process::StdinMode::pipe : process::StdinMode::null_device});
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // From here the Impl answers for the process: if binding a pipe below throws, its destructor
  // kills and reaps the program.
  auto impl = std::make_unique<Impl>(executor, spawned->pid, spawned->pidfd.release());
  if (spawned->in) impl->in.emplace(executor, spawned->in.release());
  impl->out.emplace(executor, spawned->out.release());
  impl->err.emplace(executor, spawned->err.release());
  return Child(std::move(impl));
}

} // namespace velk_lib::vpn::in_process::supervisor
