// A supervised program's output, line by line: a reader per pipe
// (spawn_reader) splits the bytes into lines (LineSplitter: line feeds, a
// carriage return before one dropped, invalid UTF-8 replaced, over-long
// lines cut) and sends them through a bounded channel to the one receiver.
//
//   pipe --spawn_reader--> LineSender --LineChannel (bounded)--> receive()
//
// A full channel makes the readers wait; a closed channel ends them, and
// they close their pipes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velk_lib::vpn::in_process::supervisor {

namespace asio = boost::asio;

// Capacity of the line channel between the readers and the supervisor.
inline constexpr std::size_t k_line_capacity = 128;
// A line longer than this is passed on in pieces of this size, so a program
// that never writes a line feed cannot make a reader grow without bound.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024;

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

} // namespace velk_lib::vpn::in_process::supervisor
