// The service socket, as both ends see it: where it lives (endpoint), the
// two messages (Request from the desktop program, Response from the
// service) and their framing.
//
// A frame is a 4-byte big-endian body length followed by the body, one
// compact JSON object of at most max_frame_len bytes; both directions obey
// the same bound. Messages are tagged by their "kind" member, written first
// and accepted anywhere when reading. read_frame and write_frame are
// coroutines over any Asio stream (the Unix socket in the programs, a socket
// pair in tests) and set no time limit of their own: callers bound the whole
// exchange. Failures keep their kind so the service can tell a peer that
// simply went away (unexpected_eof) from one that spoke nonsense.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "vpn/types.hpp"

namespace velk_lib::vpn::ipc {

// ---- socket path -----------------------------------------------------------

inline constexpr std::string_view kDefaultEndpoint = "/var/run/velkvpnd.sock";

// VELKVPN_SOCKET_PATH when it is set to valid UTF-8 (unchanged, even when
// empty), else kDefaultEndpoint. Read anew at every call.
std::string endpoint();

// ---- messages --------------------------------------------------------------

namespace request {
struct Connect {
  VpnConfig config;
};
struct Disconnect {};
struct Status {};
struct Ping {}; // answered by the service itself, never by the engine
struct SetKillSwitch {
  bool enabled = false;
};
struct SetSplitPolicy {
  vpn::SplitPolicy policy;
};
struct GetSplitPolicy {};
struct SetConnectTimeout {
  std::uint64_t secs = 0; // clamped by the service, not here
};
} // namespace request

using Request = std::variant<request::Connect, request::Disconnect, request::Status, request::Ping,
                             request::SetKillSwitch, request::SetSplitPolicy, request::GetSplitPolicy,
                             request::SetConnectTimeout>;

namespace response {
struct Ok {};
struct Err {
  std::string message; // the engine's text, unchanged
};
struct Status {
  VpnStatus status;
};
struct Pong {};
struct SplitPolicy {
  vpn::SplitPolicy policy;
};
} // namespace response

using Response =
    std::variant<response::Ok, response::Err, response::Status, response::Pong, response::SplitPolicy>;

// The "kind" tag of a message: "connect", "set_kill_switch", "ok", "split_policy", ...
std::string_view kind(const Request& request);
std::string_view kind(const Response& response);

// Compact JSON body: "kind" first, then the message's one member, if any.
std::string to_json_text(const Request& request);
std::string to_json_text(const Response& response);

// Reads a body. Only JSON white space may follow the object; "kind" may
// stand anywhere; members a kind does not use are ignored. The error is the
// JSON reader's English description.
std::expected<Request, std::string> request_from_json_text(std::string_view body);
std::expected<Response, std::string> response_from_json_text(std::string_view body);

// One-line debug form, as the service client quotes an unexpected reply:
// "Ok", "Err { message: \"...\" }", "Status { status: VpnStatus { ... } }",
// "Pong", "SplitPolicy { policy: SplitPolicy { ... } }".
std::string debug_string(const Response& response);

// ---- framing ---------------------------------------------------------------

inline constexpr std::size_t kMaxFrameLen = 1'048'576; // 1 MiB, inclusive
inline constexpr std::size_t kFrameHeaderLen = 4;

struct FrameError {
  enum class Kind {
    unexpected_eof,  // the stream ended before a whole frame: the peer went away
    frame_too_large, // a body over kMaxFrameLen, to write or announced (invalid data)
    invalid_data,    // the body is not a valid message
    write_zero,      // the stream accepted no more bytes
    io,              // a system error from the stream
  };
  Kind kind;
  std::string detail;             // the reader's description (invalid_data)
  boost::system::error_code code; // the stream's error (io)

  // "unexpected end of stream", "frame too large", the JSON reader's text,
  // "failed to write whole frame", or the system's description.
  std::string message() const;
  bool is_end_of_stream() const { return kind == Kind::unexpected_eof; }
};

// Header plus body, or frame_too_large when the body exceeds kMaxFrameLen.
std::expected<std::string, FrameError> encode_frame(std::string_view body);
// The big-endian body length of a header.
std::uint32_t decode_frame_length(const std::array<std::uint8_t, kFrameHeaderLen>& header);

namespace detail {

template <class Message>
struct Codec;
template <>
struct Codec<Request> {
  static std::expected<Request, std::string> read(std::string_view body) {
    return request_from_json_text(body);
  }
};
template <>
struct Codec<Response> {
  static std::expected<Response, std::string> read(std::string_view body) {
    return response_from_json_text(body);
  }
};

inline FrameError stream_failure(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return FrameError{FrameError::Kind::unexpected_eof, {}, ec};
  return FrameError{FrameError::Kind::io, {}, ec};
}

template <class AsyncStream>
boost::asio::awaitable<std::expected<void, FrameError>> write_encoded(AsyncStream& stream,
                                                                      std::string frame) {
  auto [ec, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(frame),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(FrameError{FrameError::Kind::io, {}, ec});
  // async_write stops without an error when a write accepts no bytes.
  if (written != frame.size()) {
    co_return std::unexpected(FrameError{FrameError::Kind::write_zero, {}, {}});
  }
  co_return std::expected<void, FrameError>{};
}

template <class AsyncStream>
boost::asio::awaitable<std::expected<void, FrameError>> write_message(AsyncStream& stream, std::string body) {
  auto frame = encode_frame(body);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_encoded(stream, std::move(*frame));
}

} // namespace detail

// Reads one frame and its message: read_frame<Request>(socket) in the
// service, read_frame<Response>(socket) in the client. An announced length
// over kMaxFrameLen fails at once; no body byte is read.
template <class Message, class AsyncStream>
boost::asio::awaitable<std::expected<Message, FrameError>> read_frame(AsyncStream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, kFrameHeaderLen> header{};
  {
    auto [ec, n] =
        co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(detail::stream_failure(ec));
  }
  const std::uint32_t length = decode_frame_length(header);
  if (length > kMaxFrameLen) {
    co_return std::unexpected(FrameError{FrameError::Kind::frame_too_large, {}, {}});
  }
  std::string body(length, '\0');
  if (length > 0) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(detail::stream_failure(ec));
  }
  auto message = detail::Codec<Message>::read(body);
  if (!message) {
    co_return std::unexpected(FrameError{FrameError::Kind::invalid_data, message.error(), {}});
  }
  co_return std::move(*message);
}

// Writes one message as one frame. The body is built when this is called,
// so the message need not outlive the call; a body over kMaxFrameLen fails
// with frame_too_large before anything is written.
template <class AsyncStream>
boost::asio::awaitable<std::expected<void, FrameError>> write_frame(AsyncStream& stream,
                                                                    const Request& message) {
  return detail::write_message(stream, to_json_text(message));
}
template <class AsyncStream>
boost::asio::awaitable<std::expected<void, FrameError>> write_frame(AsyncStream& stream,
                                                                    const Response& message) {
  return detail::write_message(stream, to_json_text(message));
}

} // namespace velk_lib::vpn::ipc
