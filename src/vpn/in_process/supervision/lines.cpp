/*
 * Turns the byte streams of a program's pipes into lines and passes them through a bounded channel
 * to a receiver. spawn_reader starts a coroutine per pipe, which feeds a LineSplitter and sends
 * each line through its LineSender. Every sender counts as open from its creation until its end
 * mark, an empty message, is received; receive reports the end when the count reaches zero.
 * Senders must therefore be created before the first receive, which otherwise ends at once.
 */
#include "vpn/in_process/supervision/lines.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/text.hpp"

namespace velk_lib::vpn::in_process::supervisor {

std::shared_ptr<LineChannel> LineChannel::create(const asio::any_io_executor& executor,
                                                 std::size_t capacity) {
  // Shared ownership is required: sender() calls shared_from_this.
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
    // An empty line is still a present string, so it can't be mistaken for an end mark. With two
    // senders, the first mark lowers the count to 1 and receiving goes on; the second ends it.
    if (message) co_return std::move(*message);
    --open_senders_;
  }
  co_return std::nullopt;
}

void LineChannel::close() {
  // The channel closes first, so a reader woken by its closed pipe finds that it can't send any
  // more.
  channel_.close();
  for (auto& weak : std::exchange(watched_, {})) {
    if (auto pipe = weak.lock()) {
      boost::system::error_code ignored;
      pipe->close(ignored);
    }
  }
}

void LineChannel::watch(std::weak_ptr<asio::posix::stream_descriptor> pipe) {
  // A reader may register after close() has gone through the list; its pipe is closed here
  // instead, which ends its first read.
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

// raw refers into the channel, so the coroutine holds the shared pointer to keep it alive while
// the send waits.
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
  // This fails when the buffer is full; the coroutine below then waits for room. Without the mark,
  // receive would go on waiting for this sender.
  if (raw.try_send(boost::system::error_code{}, LineChannel::Message{})) return;
  auto executor = raw.get_executor();
  asio::co_spawn(executor, send_end_mark(std::move(channel_), raw), asio::detached);
}

asio::awaitable<bool> LineSender::send(std::string line) {
  if (!channel_) co_return false;
  LineChannel::Message message(std::move(line));
  // Waits while the channel is full, which also holds up the reader's next read.
  auto [ec] = co_await channel_->channel_.async_send(boost::system::error_code{}, std::move(message),
                                                     asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> LineSender::finish() {
  // Emptied before the wait, so the destructor doesn't send a second mark.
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

// Keeps an unfinished line between calls: after "ab", feeding "c\nde" returns "abc" and leaves
// "de" pending.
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
  // Only an unfinished rest is cut, so it stays below the limit between calls; a line completed
  // above may be longer.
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
  // Registered before the first read, so that close() can interrupt it.
  sender.channel()->watch(pipe);
  LineSplitter splitter;
  std::array<char, 4096> buffer;
  bool open = true;
  while (open) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    for (auto& line : splitter.feed(std::string_view(buffer.data(), n))) {
      // A failed send means no more lines can be delivered; the rest is dropped.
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

} // namespace velk_lib::vpn::in_process::supervisor
