// The one-shot readiness report from a supervisor to the bring-up that waits
// for it.
//
//   supervisor --ReadySender::send(Ready or error)--> ReadyReceiver::wait_until
//
// A sender dropped without a report closes the channel; the receiver also
// sees its deadline pass.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/base/task.hpp"

namespace velk_lib::vpn::in_process::supervisor {

namespace asio = boost::asio;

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

} // namespace velk_lib::vpn::in_process::supervisor
