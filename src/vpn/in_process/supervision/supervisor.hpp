// Supervising an external tunnel program (openvpn, openconnect) from inside
// the event loop. This header gathers the supervision's rooms:
//
//   * Child (child.hpp): a program started by the process runner's spawning
//     core (util/process.hpp: argv only, never a shell),
//     its standard streams on pipes or the null device, and a pidfd through
//     which it is awaited and reaped inside the event loop. Destroying a
//     Child that was not reaped kills the program and reaps it, so a
//     supervisor that is cancelled never leaves its program behind.
//   * LineChannel / spawn_reader (lines.hpp): the program's output, line by
//     line (line feeds, a carriage return before one dropped, invalid UTF-8
//     replaced), through a bounded channel; a full channel makes the reader
//     wait, and a closed channel ends the readers, which then close their
//     pipes.
//   * ReadySender / ReadyReceiver (readiness.hpp): the one-shot readiness
//     report from a supervisor to the bring-up that waits for it.
//   * supervise (here): the loop both supervisors share: start, pidfile,
//     output classified by an OutputJudge, the stop sequence (SIGTERM, a
//     grace period, SIGKILL), pidfile removed.
//   * look-ups and private folders (lookups.hpp): which program to run, the
//     environment, the folders a run keeps its files in.
//
// Everything of one supervision runs on one strand: the channel and the
// descriptors are not shared across threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/supervision/child.hpp"
#include "vpn/in_process/supervision/lines.hpp"
#include "vpn/in_process/supervision/lookups.hpp"
#include "vpn/in_process/supervision/readiness.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace asio = boost::asio;

// Time a program gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds k_stop_grace{5};
// How long a program that announced its tunnel without naming the device
// gets to hold a TUN device open (openconnect announces it a moment before),
// and how often that is looked at meanwhile.
inline constexpr std::chrono::milliseconds k_device_wait{2000};
inline constexpr std::chrono::milliseconds k_device_poll{50};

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

} // namespace velk_lib::vpn::in_process::supervisor
