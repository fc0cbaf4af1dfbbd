// Supervising an external tunnel program (openvpn, openconnect) from inside
// the event loop.
//
//   * Child: a program started by the process runner's spawning core
//     (util/process.hpp: argv only, never a shell),
//     its standard streams on pipes or the null device, and a pidfd through
//     which it is awaited and reaped inside the event loop. Destroying a
//     Child that was not reaped kills the program and reaps it, so a
//     supervisor that is cancelled never leaves its program behind.
//   * LineChannel / spawn_reader: the program's output, line by line (line
//     feeds, a carriage return before one dropped, invalid UTF-8 replaced),
//     through a bounded channel; a full channel makes the reader wait, and a
//     closed channel ends the readers, which then close their pipes.
//   * ReadySender / ReadyReceiver: the one-shot readiness report from a
//     supervisor to the bring-up that waits for it.
//   * supervise: the loop both supervisors share: start, pidfile, output
//     classified by an OutputJudge, the stop sequence (SIGTERM, a grace
//     period, SIGKILL), pidfile removed.
//
// Everything of one supervision runs on one strand: the channel and the
// descriptors are not shared across threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <spdlog/logger.h>

#include "vpn/in_process/base/task.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace asio = boost::asio;

// Capacity of the line channel between the readers and the supervisor.
inline constexpr std::size_t k_line_capacity = 128;
// A line longer than this is passed on in pieces of this size, so a program
// that never writes a line feed cannot make a reader grow without bound.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024;
// Time a program gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds k_stop_grace{5};
// How long a program that announced its tunnel without naming the device
// gets to hold a TUN device open (openconnect announces it a moment before),
// and how often that is looked at meanwhile.
inline constexpr std::chrono::milliseconds k_device_wait{2000};
inline constexpr std::chrono::milliseconds k_device_poll{50};

// What to start.
struct Command {
  std::string program;                                  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;                        // without the program itself
  std::filesystem::path cwd;                            // empty: the engine's own
  std::vector<std::pair<std::string, std::string>> env; // set on top of the inherited environment
};

// The full argument vector, program first.
std::vector<std::string> argv_of(const Command& command);

enum class StdinMode { null_device, pipe };

// How a program ended, as waitid reported it.
struct ExitStatus {
  bool exited = false; // exited normally (code), else ended by a signal
  int code = 0;
  int signal = 0;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string text() const;
};

// The status, or the error of the wait itself.
using WaitResult = std::expected<ExitStatus, std::string>;
// "exit status: 1", "signal: 15 (SIGTERM)", or "wait failed: <error>".
std::string describe(const WaitResult& result);

class Child {
public:
  // Starts the program. The error is the system's text ("No such file or
  // directory"). Pipes and the pidfd are bound to executor.
  static std::expected<Child, std::string> spawn(const asio::any_io_executor& executor,
                                                 const Command& command, StdinMode stdin_mode);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps the program unless it was reaped already.
  ~Child();

  pid_t pid() const;
  bool reaped() const;

  // The parent's ends of the pipes; each can be taken once.
  std::optional<asio::posix::stream_descriptor> take_stdin();
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();

  // Sends a signal through the pidfd; false when the program is gone or the
  // signal could not be sent.
  bool signal(int sig);

  // Waits for the program to end and reaps it.
  asio::awaitable<WaitResult> wait();
  // Same, for at most limit; none when the time ran out first.
  asio::awaitable<std::optional<WaitResult>> wait_for(std::chrono::steady_clock::duration limit);

  struct Impl;

private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LineSender;

// A bounded channel of output lines from any number of senders to one
// receiver. Lines are never dropped while the receiver is there.
class LineChannel : public std::enable_shared_from_this<LineChannel> {
public:
  static std::shared_ptr<LineChannel> create(const asio::any_io_executor& executor,
                                             std::size_t capacity = k_line_capacity);

  // One more sender; the channel counts as closed once every sender made has
  // finished (or was destroyed).
  LineSender sender();

  // The next line, or none once every sender has finished.
  asio::awaitable<std::optional<std::string>> receive();

  // The receiver is gone: senders' sends fail from now on, and the pipes that
  // readers watch are closed so the readers end.
  void close();
  bool is_open() const { return channel_.is_open(); }

  // A pipe to close when the channel closes (readers register theirs).
  void watch(std::weak_ptr<asio::posix::stream_descriptor> pipe);

  explicit LineChannel(const asio::any_io_executor& executor, std::size_t capacity);

private:
  friend class LineSender;
  using Message = std::optional<std::string>; // none: one sender finished
  asio::experimental::channel<void(boost::system::error_code, Message)> channel_;
  std::size_t open_senders_ = 0;
  std::vector<std::weak_ptr<asio::posix::stream_descriptor>> watched_;
};

class LineSender {
public:
  LineSender() = default;
  LineSender(LineSender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  LineSender& operator=(LineSender&&) = delete;
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  ~LineSender();

  // Sends a line, waiting while the channel is full; false when the channel
  // is closed.
  asio::awaitable<bool> send(std::string line);
  // This sender is done.
  asio::awaitable<void> finish();

  const std::shared_ptr<LineChannel>& channel() const { return channel_; }

private:
  friend class LineChannel;
  explicit LineSender(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<LineChannel> channel_;
};

// Splits a byte stream into lines: complete lines come out of feed(), the
// rest of the stream out of finish(). Carriage returns before a line feed
// are dropped, invalid UTF-8 is replaced, over-long lines are cut in pieces.
class LineSplitter {
public:
  std::vector<std::string> feed(std::string_view bytes);
  std::optional<std::string> finish();

private:
  std::string pending_;
};

// Starts a detached task on the pipe's executor that sends every line of the
// pipe to sender until end of stream, a read error or a closed channel.
void spawn_reader(asio::posix::stream_descriptor pipe, LineSender sender);

// ---- readiness ---------------------------------------------------------

// What a supervisor learnt by the time the tunnel came up.
struct Ready {
  // The tunnel's network device: a TUN device the program holds open (the
  // one its output named, see tun_device.hpp), or empty when it holds none.
  std::string device;
};
// Success, or the error text that ends the bring-up.
using ReadyOutcome = std::expected<Ready, std::string>;

namespace detail {
struct ReadyState {
  explicit ReadyState(const asio::any_io_executor& executor) : event(executor) {}
  std::mutex mutex;
  std::optional<ReadyOutcome> value;
  OneShotEvent event;
};
} // namespace detail

class ReadySender {
public:
  ReadySender() = default;
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&& other) noexcept;
  ReadySender(const ReadySender&) = delete;
  ReadySender& operator=(const ReadySender&) = delete;
  // Dropping an unused sender closes the channel without a value.
  ~ReadySender() { release(); }

  // Whether the outcome is still to be reported.
  bool held() const { return static_cast<bool>(state_); }
  // Reports the outcome (once; a gone receiver is no error) and releases.
  void send(ReadyOutcome outcome);
  // Releases without a value: the receiver sees the channel closed.
  void release();

private:
  friend std::pair<ReadySender, class ReadyReceiver> make_ready_channel(
      const asio::any_io_executor& executor);
  explicit ReadySender(std::shared_ptr<detail::ReadyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReadyState> state_;
};

struct ReadyWait {
  enum class Kind { ready, failed, closed, timed_out };
  Kind kind = Kind::closed;
  std::string error;  // for failed
  std::string device; // for ready
};

class ReadyReceiver {
public:
  ReadyReceiver() = default;
  // Waits for the report until the deadline.
  asio::awaitable<ReadyWait> wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
  friend std::pair<ReadySender, ReadyReceiver> make_ready_channel(const asio::any_io_executor& executor);
  explicit ReadyReceiver(std::shared_ptr<detail::ReadyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReadyState> state_;
};

std::pair<ReadySender, ReadyReceiver> make_ready_channel(const asio::any_io_executor& executor);

// ---- supervision -------------------------------------------------------

// A host route the program added to reach its server outside the tunnel
// ("10.77.2.2/32" via "10.77.1.1"); it stays behind when the program dies
// without removing it.
struct ServerRoute {
  std::string destination;
  std::string gateway;
  bool operator==(const ServerRoute&) const = default;
};

// Reads a program's output for one supervisor run: says when the tunnel is
// up and what went wrong when the program ends first.
class OutputJudge {
public:
  virtual ~OutputJudge() = default;
  // One output line; true when it shows the tunnel is up.
  virtual bool on_line(std::string_view line) = 0;
  // The error text for a program that ended before the tunnel was up;
  // status is describe() of how it ended.
  virtual std::string exit_text(std::string_view status) const = 0;
  // The tunnel's network device, once the output has named it.
  virtual std::string device() const { return {}; }
  // The routes to its server the output says the program added.
  virtual std::vector<ServerRoute> server_routes() const { return {}; }
};

// What the judge of a tunnel program keeps from its output: the failure it
// showed and the device it named.
class ProgramJudge : public OutputJudge {
public:
  std::string device() const override { return device_; }

protected:
  std::optional<std::string> failure_;
  std::string device_;
};

struct Supervision {
  std::shared_ptr<spdlog::logger> log;
  std::string prefix;                    // "VPN(ovpn): "
  std::string program;                   // "openvpn", for log and error texts
  std::optional<std::string> stdin_text; // written to a stdin pipe, which is then closed; none: null device
  std::function<void(std::uint32_t pid)> on_started; // right after the start (the pidfile)
  std::function<void()> on_ended;                    // when the loop is left (the pidfile)
  // Once the program is gone, however the supervision ends (a stop, the
  // program's own exit, a cancellation): removes what a program that died
  // leaves behind. Runs on the supervisor's thread; must not throw.
  std::function<void(const OutputJudge& judge)> after_exit;
  std::chrono::steady_clock::duration stop_grace = k_stop_grace;
};

// The supervisor loop. Reports "failed to launch <program>: <e>" when the
// program cannot start; otherwise logs every line, reports readiness when
// the judge sees it, the judge's exit text when the program ends first, and
// runs the stop sequence on a stop request. Cancelling it kills the program.
// Readiness carries the tunnel device only once the program is seen holding
// it open; a device the output named that the program does not hold ends the
// bring-up with an error text instead (tunnel_device()).
asio::awaitable<void> supervise(Command command, Supervision how, std::unique_ptr<OutputJudge> judge,
                                StopReceiver stop, ReadySender ready);

// The stop sequence: SIGTERM, wait up to grace, else SIGKILL and wait.
asio::awaitable<void> stop_program(Child& child, spdlog::logger& log, std::string_view prefix,
                                   std::string_view program, std::chrono::steady_clock::duration grace);

// The TUN device a process holds open ("tun0"), or empty.
std::string tun_device_of(pid_t pid);

// ---- look-ups and private folders --------------------------------------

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
