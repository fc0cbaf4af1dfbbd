#include "vpn/in_process/supervision/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/process.hpp"
#include "util/text.hpp"
#include "vpn/in_process/supervision/tun_device.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace {

std::string os_error(int code) { return std::system_category().message(code); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// How the program ended. None while it still runs.
std::optional<WaitResult> reap_now(int pidfd, bool block) {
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
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

std::string describe(const WaitResult& result) {
  return result ? result->text() : fmt::format("wait failed: {}", result.error());
}

// ---- Child -------------------------------------------------------------

struct Child::Impl {
  Impl(const asio::any_io_executor& executor, pid_t pid, int pidfd) : pid(pid), pidfd(executor, pidfd) {}

  ~Impl() {
    if (!reaped) kill_and_reap();
  }

  // The program's end, once known (reaped here or earlier).
  std::optional<WaitResult> try_reap(bool block) {
    if (reaped) return ended;
    auto result = reap_now(pidfd.native_handle(), block);
    if (result) {
      reaped = true;
      ended = result;
    }
    return result;
  }

  void kill_and_reap() {
    pidfd_send_signal(pidfd.native_handle(), SIGKILL);
    if (try_reap(false)) return;
    // The kernel needs a moment to end a killed program. A thread of its own
    // waits for that on the pidfd, so no thread of the event loop blocks.
    reaped = true;
    ended = WaitResult(std::unexpected(std::string("still ending after SIGKILL")));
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
    auto [ec] = co_await impl_->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return WaitResult(std::unexpected(ec.message()));
  }
}

asio::awaitable<std::optional<WaitResult>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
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
  auto impl = std::make_unique<Impl>(executor, spawned->pid, spawned->pidfd.release());
  if (spawned->in) impl->in.emplace(executor, spawned->in.release());
  impl->out.emplace(executor, spawned->out.release());
  impl->err.emplace(executor, spawned->err.release());
  return Child(std::move(impl));
}

// ---- lines -------------------------------------------------------------

std::shared_ptr<LineChannel> LineChannel::create(const asio::any_io_executor& executor,
                                                 std::size_t capacity) {
  return std::make_shared<LineChannel>(executor, capacity);
}

LineChannel::LineChannel(const asio::any_io_executor& executor, std::size_t capacity)
    : channel_(executor, capacity) {}

LineSender LineChannel::sender() {
  ++open_senders_;
  return LineSender(shared_from_this());
}

asio::awaitable<std::optional<std::string>> LineChannel::receive() {
  while (open_senders_ > 0) {
    auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::nullopt; // closed
    if (message) co_return std::move(*message);
    --open_senders_;
  }
  co_return std::nullopt;
}

void LineChannel::close() {
  channel_.close();
  for (auto& weak : std::exchange(watched_, {})) {
    if (auto pipe = weak.lock()) {
      boost::system::error_code ignored;
      pipe->close(ignored);
    }
  }
}

void LineChannel::watch(std::weak_ptr<asio::posix::stream_descriptor> pipe) {
  if (!channel_.is_open()) {
    if (auto p = pipe.lock()) {
      boost::system::error_code ignored;
      p->close(ignored);
    }
    return;
  }
  watched_.push_back(std::move(pipe));
}

namespace {

asio::awaitable<void> send_end_mark(
    std::shared_ptr<LineChannel> channel,
    asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>& raw) {
  std::optional<std::string> end;
  auto [ec] = co_await raw.async_send(boost::system::error_code{}, std::move(end),
                                      asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)channel;
}

} // namespace

LineSender::~LineSender() {
  if (!channel_ || !channel_->is_open()) return;
  // Not finished: hand the end mark over without blocking the destructor.
  auto& raw = channel_->channel_;
  if (raw.try_send(boost::system::error_code{}, LineChannel::Message{})) return;
  auto executor = raw.get_executor();
  asio::co_spawn(executor, send_end_mark(std::move(channel_), raw), asio::detached);
}

asio::awaitable<bool> LineSender::send(std::string line) {
  if (!channel_) co_return false;
  LineChannel::Message message(std::move(line));
  auto [ec] = co_await channel_->channel_.async_send(boost::system::error_code{}, std::move(message),
                                                     asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> LineSender::finish() {
  auto channel = std::exchange(channel_, nullptr);
  if (!channel || !channel->is_open()) co_return;
  LineChannel::Message end;
  auto [ec] = co_await channel->channel_.async_send(boost::system::error_code{}, std::move(end),
                                                    asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

namespace {

void take_line(std::string raw, std::vector<std::string>& lines) {
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  lines.push_back(text::utf8_lossy(raw));
}

} // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) break;
    pending_.append(bytes.substr(0, lf));
    take_line(std::exchange(pending_, {}), lines);
    bytes.remove_prefix(lf + 1);
  }
  pending_.append(bytes);
  while (pending_.size() >= k_max_line_bytes) {
    lines.push_back(text::utf8_lossy(std::string_view(pending_).substr(0, k_max_line_bytes)));
    pending_.erase(0, k_max_line_bytes);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  return text::utf8_lossy(std::exchange(pending_, {}));
}

namespace {

asio::awaitable<void> read_lines(std::shared_ptr<asio::posix::stream_descriptor> pipe, LineSender sender) {
  sender.channel()->watch(pipe);
  LineSplitter splitter;
  std::array<char, 4096> buffer;
  bool open = true;
  while (open) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    for (auto& line : splitter.feed(std::string_view(buffer.data(), n))) {
      if (!co_await sender.send(std::move(line))) {
        open = false;
        break;
      }
    }
    if (ec && open) {
      // End of stream or a read error: the rest is the last line.
      if (auto last = splitter.finish()) co_await sender.send(std::move(*last));
      open = false;
    }
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  co_await sender.finish();
}

} // namespace

void spawn_reader(asio::posix::stream_descriptor pipe, LineSender sender) {
  auto executor = pipe.get_executor();
  auto shared = std::make_shared<asio::posix::stream_descriptor>(std::move(pipe));
  asio::co_spawn(executor, read_lines(std::move(shared), std::move(sender)), asio::detached);
}

// ---- readiness ---------------------------------------------------------

ReadySender& ReadySender::operator=(ReadySender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReadySender::send(ReadyOutcome outcome) {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->value = std::move(outcome);
  }
  state->event.set();
}

void ReadySender::release() {
  if (auto state = std::exchange(state_, nullptr)) state->event.set();
}

asio::awaitable<ReadyWait> ReadyReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) co_return ReadyWait{};
  const auto now = std::chrono::steady_clock::now();
  const auto limit = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  const bool set = co_await state_->event.wait_for(limit);
  ReadyWait result;
  if (!set) {
    result.kind = ReadyWait::Kind::timed_out;
    co_return result;
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->value) {
    result.kind = ReadyWait::Kind::closed;
  } else if (*state_->value) {
    result.kind = ReadyWait::Kind::ready;
    result.device = (*state_->value)->device;
  } else {
    result.kind = ReadyWait::Kind::failed;
    result.error = state_->value->error();
  }
  co_return result;
}

std::pair<ReadySender, ReadyReceiver> make_ready_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ReadyState>(executor);
  return {ReadySender(state), ReadyReceiver(state)};
}

// ---- supervision -------------------------------------------------------

asio::awaitable<void> stop_program(Child& child, spdlog::logger& log, std::string_view prefix,
                                   std::string_view program, std::chrono::steady_clock::duration grace) {
  log.info("{}stop requested — terminating {}", prefix, program);
  child.signal(SIGTERM);
  auto ended = co_await child.wait_for(grace);
  if (ended) {
    log.info("{}exited cleanly after SIGTERM", prefix);
    co_return;
  }
  log.warn("{}SIGTERM grace expired — killing", prefix);
  child.signal(SIGKILL);
  (void)co_await child.wait();
}

namespace {

// What a stopped program wrote before it ended may still be in its pipes:
// it is logged too. Bounded in time and count, since a descendant of the
// program may hold a pipe open and keep writing.
constexpr std::chrono::milliseconds k_final_lines_limit{500};

asio::awaitable<void> log_final_lines(LineChannel& lines, spdlog::logger& log, std::string_view prefix) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, k_final_lines_limit);
  for (std::size_t i = 0; i < 4 * k_line_capacity; ++i) {
    auto either = deadline.async_wait(asio::use_awaitable) || lines.receive();
    auto event = co_await std::move(either);
    if (event.index() == 0) co_return;
    auto line = std::get<1>(std::move(event));
    if (!line) co_return;
    log.info("{}{}", prefix, *line);
  }
}

// Closes the line channel however the supervisor leaves, so readers end.
struct CloseOnExit {
  std::shared_ptr<LineChannel> channel;
  ~CloseOnExit() {
    if (channel) channel->close();
  }
};

// Runs Supervision::after_exit when the supervision ends. Made before the
// Child, so it runs after the Child has killed a program still there.
struct AfterExit {
  const std::function<void(const OutputJudge&)>& action;
  const OutputJudge& judge;
  bool armed = false;
  ~AfterExit() {
    if (!armed || !action) return;
    try {
      action(judge);
    } catch (...) {
      // Best effort: nothing to undo here.
    }
  }
};

asio::awaitable<void> supervise_here(Command command, Supervision how, std::unique_ptr<OutputJudge> judge,
                                     StopReceiver stop, ReadySender ready) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto& log = *how.log;
  const auto stdin_mode = how.stdin_text ? StdinMode::pipe : StdinMode::null_device;
  AfterExit after_exit{how.after_exit, *judge};
  auto spawned = Child::spawn(executor, command, stdin_mode);
  if (!spawned) {
    ready.send(std::unexpected(fmt::format("failed to launch {}: {}", how.program, spawned.error())));
    co_return;
  }
  after_exit.armed = true;
  Child child = std::move(*spawned);
  if (how.on_started) how.on_started(static_cast<std::uint32_t>(child.pid()));

  if (how.stdin_text) {
    auto in = child.take_stdin();
    auto [ec, n] =
        co_await asio::async_write(*in, asio::buffer(*how.stdin_text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) log.warn("{}writing password to stdin failed: {}", how.prefix, ec.message());
    std::fill(how.stdin_text->begin(), how.stdin_text->end(), '\0'); // a password: not kept readable
    boost::system::error_code ignored;
    in->close(ignored);
  }

  auto lines = LineChannel::create(executor);
  CloseOnExit closer{lines};
  spawn_reader(std::move(*child.take_stdout()), lines->sender());
  spawn_reader(std::move(*child.take_stderr()), lines->sender());

  for (;;) {
    if (stop.stop_requested()) {
      co_await stop_program(child, log, how.prefix, how.program, how.stop_grace);
      co_await log_final_lines(*lines, log, how.prefix);
      break;
    }
    // The stop and the next line are awaited together and both outcomes are
    // kept: a line that arrives as the stop does is logged, not dropped with
    // the losing wait.
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, stop.wait(), asio::deferred),
                                                asio::co_spawn(executor, lines->receive(), asio::deferred));
    auto woken = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, stop_error, line_error, line] = co_await std::move(woken);
    (void)stop_error;
    if (order[0] == 0) {
      if (!line_error && line) log.info("{}{}", how.prefix, *line);
      co_await stop_program(child, log, how.prefix, how.program, how.stop_grace);
      co_await log_final_lines(*lines, log, how.prefix);
      break;
    }
    if (line_error) std::rethrow_exception(line_error);
    if (!line) {
      const auto status = describe(co_await child.wait());
      if (ready.held()) {
        ready.send(std::unexpected(judge->exit_text(status)));
      } else {
        log.warn("{}process exited ({})", how.prefix, status);
      }
      break;
    }
    log.info("{}{}", how.prefix, *line);
    if (judge->on_line(*line) && ready.held()) {
      // The kill switch lets traffic out through the tunnel's device: the
      // one the output named, once the system confirms the program holds
      // that TUN device open, else the one it holds.
      const auto named = judge->device();
      auto facts = read_tun_facts("/", child.pid(), named);
      for (auto waited = std::chrono::milliseconds(0);
           named.empty() && facts.held.empty() && waited < k_device_wait; waited += k_device_poll) {
        asio::steady_timer pause(executor, k_device_poll);
        co_await pause.async_wait(asio::use_awaitable);
        facts = read_tun_facts("/", child.pid(), named);
      }
      auto device = tunnel_device(how.program, named, facts);
      if (device) {
        ready.send(Ready{std::move(*device)});
      } else {
        ready.send(std::unexpected(std::move(device.error())));
      }
    }
  }
  lines->close();
  if (how.on_ended) how.on_ended();
  // A ready sender still held here (a stop before the tunnel came up) is
  // dropped without a message.
}

} // namespace

asio::awaitable<void> supervise(Command command, Supervision how, std::unique_ptr<OutputJudge> judge,
                                StopReceiver stop, ReadySender ready) {
  // One strand for the supervisor, its readers and its descriptors; a
  // cancellation of this task reaches the supervisor through co_spawn.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      supervise_here(std::move(command), std::move(how), std::move(judge), std::move(stop), std::move(ready)),
      asio::use_awaitable);
}

std::string tun_device_of(pid_t pid) {
  const auto facts = read_tun_facts("/", pid, {});
  return facts.held.empty() ? std::string() : facts.held.front();
}

// ---- look-ups and private folders --------------------------------------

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
  const auto path = temp_dir() / fmt::format("{}{}-{}", prefix, ::getpid(), seq);
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("create temp dir: {}", os_error(errno)));
  // The mode must not depend on the process's umask.
  ::chmod(path.c_str(), 0700);
  return path;
}

std::optional<std::string> remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

} // namespace velk_lib::vpn::in_process::supervisor
