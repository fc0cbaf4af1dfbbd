// Tasks the engine owns and the signals it sends them.
//
// Every long-running coroutine of a tunnel (a packet loop, a supervisor, a
// local service) runs as a task whose handle the engine keeps:
//
//   * StopSender / StopReceiver: a one-shot stop signal without content. The
//     receiver fires when the sender sends, or when the sender is destroyed,
//     so a tunnel whose owner disappears stops too. Firing twice is harmless.
//     Besides awaiting it, a loop that sleeps on descriptors can watch one
//     that turns readable when it fires.
//   * TaskHandle: the handle of a task spawned with spawn_task. It reports
//     whether the task has finished and how it ended, can abort it (the task
//     is cancelled at its next wait), and can be awaited with a time limit.
//     Dropping the handle detaches the task: it runs on, nobody waits for it.
//
// Both are safe to use from any thread. Waiting always happens in coroutines
// on an Asio executor; nothing here blocks a thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "util/process.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

// A flag that is set once, from any thread, and that coroutines can await.
// Built on a channel that is closed when the flag is set: every waiter, present
// or future, then completes at once.
class OneShotEvent {
public:
  explicit OneShotEvent(asio::any_io_executor executor) : channel_(std::move(executor), 0) {}

  void set();
  bool is_set() const { return !channel_.is_open(); }
  // A descriptor that turns readable once the flag is set and stays so, for
  // a loop that waits on descriptors rather than on coroutines. Made on the
  // first call; the event owns it (never read or close it). -1 when the
  // system gives none.
  int descriptor();

  // Completes when the flag is set.
  asio::awaitable<void> wait();
  // Completes when the flag is set or the limit has passed; true when set.
  // Woken by the flag itself, not by checking it.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::mutex descriptor_mutex_; // the two below
  bool descriptor_due_ = false; // set() has run
  process::Fd descriptor_;
};

class StopReceiver;

class StopSender {
public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      event_ = std::move(other.event_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { send(); }

  // Asks the task to stop. A receiver that is already gone is no error.
  void send() {
    if (event_) event_->set();
  }

private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal(asio::any_io_executor executor);
  explicit StopSender(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
  std::shared_ptr<OneShotEvent> event_;
};

class StopReceiver {
public:
  StopReceiver() = default;

  // True once the sender has sent or is gone. A default-made receiver never fires.
  bool stop_requested() const { return event_ && event_->is_set(); }
  // Completes when the stop signal fires (never for a default-made receiver).
  asio::awaitable<void> wait() const;
  // Readable once the stop signal fires (OneShotEvent::descriptor); -1 for a
  // default-made receiver, which never fires.
  int descriptor() const { return event_ ? event_->descriptor() : -1; }

private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal(asio::any_io_executor executor);
  explicit StopReceiver(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
  std::shared_ptr<OneShotEvent> event_;
};

std::pair<StopSender, StopReceiver> make_stop_signal(asio::any_io_executor executor);

// How a task ended.
struct TaskOutcome {
  enum class End {
    completed, // the body returned
    failed,    // the body threw; message holds what it said
    aborted,   // abort() cancelled it
  };
  End end = End::completed;
  std::string message;
};

class TaskHandle {
public:
  TaskHandle() = default;

  explicit operator bool() const { return static_cast<bool>(state_); }

  bool is_finished() const;
  // The outcome once finished, else none.
  std::optional<TaskOutcome> outcome() const;
  // Requests terminal cancellation: the task's current or next wait fails
  // with operation_aborted. No effect on a finished task.
  void abort();
  // Waits until the task has finished or the limit has passed; true when finished.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;
  // Waits until the task has finished.
  asio::awaitable<TaskOutcome> wait() const;

  struct State;

private:
  friend TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), done(executor) {}
  asio::strand<asio::any_io_executor> strand; // the task runs here
  asio::cancellation_signal cancel;           // touched only on the strand
  OneShotEvent done;                          // set when the task has ended
  mutable std::mutex mutex;
  std::optional<TaskOutcome> outcome;
  bool abort_requested = false;
};

// Starts body as an independent task on a strand of executor. The task lives
// until body ends or it is aborted, whatever happens to the handle.
TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body);

} // namespace velk_lib::vpn::in_process
