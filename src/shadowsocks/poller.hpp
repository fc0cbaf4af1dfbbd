// The Shadowsocks service's poller: readiness of the service's own
// descriptors (the device, the local listener and both sockets of every TCP
// relay), gathered by an epoll instance of its own that the runtime watches
// as one descriptor.
//
//   runtime wakes (the gate) --> run(): a turn of serve_ready()
//     --> each ready descriptor's waiting coroutine resumes on the strand
//     --> readers that used up their share of the turn come back (again())
//
// Used by the TCP relays (tcp_relay.hpp) and the device side's loops
// (core.hpp), all on one strand.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace velk_shadowsocks {

namespace asio = boost::asio;
// Over the io_context's own executor rather than an any_io_executor: an
// any_io_executor (which every handler and socket of the service keeps)
// holds this strand in place, where it had to allocate a copy of one over
// an any_io_executor, some thirty times per TCP flow.
using Strand = asio::strand<asio::io_context::executor_type>;

// Readiness of the service's own descriptors (the device and both sockets
// of every TCP relay), gathered by an epoll instance of its own that the
// runtime watches as one descriptor. A wake-up of the runtime then serves
// whatever became ready since, and the coroutine waiting on each descriptor
// resumes right there, on this strand: no handler goes through the runtime's
// queue per chunk, so its threads are not handed work back and forth (which
// cost more than the cipher). The descriptors are registered edge-triggered
// once; their users read or write until EAGAIN before they wait, or, when
// their share of a turn is used up first, ask to come back (again()).
class Poller {
public:
  enum class Ready { read, write };

  explicit Poller(const Strand& strand);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` (which stays the caller's) under a fresh key.
  std::uint64_t add(int fd);

  // Stops watching, before `fd` is closed; its waiters fail with
  // operation_aborted.
  void remove(std::uint64_t key, int fd);

  // Completes when the descriptor under `key` may be ready again; throws
  // system_error (operation_aborted once removed or cancelled).
  asio::awaitable<void> wait(std::uint64_t key, Ready ready) { return wait_for(key, ready, false); }

  // For a reader that stopped with more to read because its share of the
  // turn was used up: completes in the next round of this turn, or early in
  // the next turn, whether or not the descriptor reports anything meanwhile
  // (edge-triggered, it reports nothing more of what it held already).
  asio::awaitable<void> again(std::uint64_t key) { return wait_for(key, Ready::read, true); }

  // Whether the current turn's time is used up; always so between turns.
  bool turn_over() const { return std::chrono::steady_clock::now() >= turn_until_; }

  // Serves readiness until cancelled or the instance fails.
  asio::awaitable<void> run();

  // The buffer that the strand's readers read a socket into and hand the
  // bytes on from before their next suspension: one for all of them, where
  // one per runtime thread that ever ran a reader cost a quarter of a
  // megabyte each. It holds the largest read a relay makes (tcp_relay.cpp),
  // and is room for what an application sent before its tunnel was up.
  std::span<std::uint8_t> scratch();
  static constexpr std::size_t k_scratch_size = 128 * 1024;

private:
  asio::awaitable<void> wait_for(std::uint64_t key, Ready ready, bool again);

  // The runtime hears of our descriptors only while we wait for it: the gate
  // passes one report, then stays shut until it is armed again. It is armed
  // once the runtime's wait is in place, so that the report which arming
  // makes when something is ready already finds the wait.
  asio::awaitable<void> wait_for_runtime();

  // A suspended coroutine's completion handler, of whatever type.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(H h) : handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  using Handler = std::unique_ptr<Resumer>;
  struct Waiter {
    Handler handler;
    asio::cancellation_slot slot;
  };
  struct Watch {
    Waiter read;
    Waiter write;
  };

  static Handler take(Waiter& waiter);

  // Failures complete later, on the strand, never inside the caller.
  void abort(Waiter& waiter) { complete_later(waiter, asio::error::operation_aborted); }
  void resume_later(Waiter& waiter) { complete_later(waiter, {}); }
  void complete_later(Waiter& waiter, boost::system::error_code ec);

  void cancel(std::uint64_t key, Ready ready);

  // One turn: true when it stopped with events still coming, readers still
  // to come back to, or traffic that flowed a moment ago. While traffic
  // flows the poller waits for the next events itself, on the thread it
  // holds, rather than going back to the runtime, whose every wake-up
  // resumes it on whichever of its threads woke (a thread hand-off and a
  // cold cache each time): a relay that waits a few milliseconds for its
  // peer's window would otherwise hop to another thread at each wait. Only
  // once nothing has come for k_linger does it hand the thread back. Each
  // turn still ends after k_turn, so the strand's other work waits little.
  // Each round serves a batch of events, then the readers that asked to
  // come back.
  bool serve_ready();

  // The readers that asked to come back; those that ask again wait for the
  // next round.
  void resume_again();

  void resume(const epoll_event& event);

  static constexpr auto k_turn = std::chrono::milliseconds(2);
  static constexpr auto k_linger = std::chrono::milliseconds(5);

  Strand strand_;
  int epoll_ = -1;                      // our descriptors
  asio::posix::stream_descriptor gate_; // holds epoll_ for the runtime
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, Watch> watches_;
  bool in_turn_ = false;
  std::chrono::steady_clock::time_point turn_until_{};
  // When a turn last served anything.
  std::chrono::steady_clock::time_point last_event_{};
  std::vector<std::uint64_t> again_;       // readers to come back to in the next round
  std::vector<std::uint64_t> coming_back_; // the round being served
  std::vector<std::uint8_t> scratch_;      // made on first use
};

} // namespace velk_shadowsocks
