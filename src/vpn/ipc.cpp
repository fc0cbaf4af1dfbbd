// Message bodies of the service socket (JSON in both directions, the debug
// form of replies) and the frame header. The coroutines that move frames
// live in the header, as templates over the stream.
#include "vpn/ipc.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velk_lib::vpn::ipc {
namespace {

using nlohmann::json;

// Joins several lambdas into one visitor. Where a lambda names the exact type it wins over a const
// auto& one, which therefore serves the alternatives left over.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- writing ---------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  // Replace rather than throw: an engine text is not guaranteed to be UTF-8.
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Leaves the object open, for example {"kind":"ping" without the closing brace. The caller adds
// its members and then the brace.
void open_message(std::string& out, std::string_view kind) {
  out += R"({"kind":)";
  write_string(out, kind);
}

// The leading comma is right without a first-member check because open_message has already written
// "kind". The caller must append exactly one JSON value next, as in ,"secs":30.
void open_member(std::string& out, std::string_view key) {
  out += ',';
  write_string(out, key);
  out += ':';
}

// ---- reading ---------------------------------------------------------------

const json* find_member(const json& object, std::string_view key) {
  // The result points into the parsed document, so it must not outlive it. A member that is
  // present but null gives a non-null pointer, which keeps it distinct from a missing one.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string wrong_type(std::string_view key, std::string_view expected, const json& found) {
  return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, found.type_name());
}

// Finds the message's "kind" among `kinds`. The error names the missing
// member, or the kind together with the expected ones.
template <std::size_t N>
std::expected<std::size_t, std::string> read_kind(const json& message,
                                                  const std::array<std::string_view, N>& kinds) {
  // Checked before any lookup, so the member readers that run afterwards can rely on having an
  // object.
  if (!message.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an object with a \"kind\"", message.type_name()));
  }
  const json* tag = find_member(message, "kind");
  if (tag == nullptr) return std::unexpected(missing("kind"));
  if (!tag->is_string()) return std::unexpected(wrong_type("kind", "a string", *tag));
  // A reference avoids copying the text. get_ref throws on another type, so the string check above
  // has to come first.
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    // The position in the list is the result, and the readers switch on it: "ping" in a request
    // gives 3.
    if (kinds[i] == name) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", kinds[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

// A member that a kind requires, read with the records' own readers.
template <class T>
std::expected<T, std::string> read_record(const json& message, std::string_view key) {
  // Looks for presence alone; type and content are left to from_json_value, whose error is passed
  // on unchanged.
  const json* value = find_member(message, key);
  if (value == nullptr) return std::unexpected(missing(key));
  return from_json_value<T>(*value);
}

// Variant order of Request and of Response, as their kinds.
constexpr std::array<std::string_view, 8> kRequestKinds = {
    "connect",         "disconnect",       "status",           "ping",
    "set_kill_switch", "set_split_policy", "get_split_policy", "set_connect_timeout"};
constexpr std::array<std::string_view, 5> kResponseKinds = {"ok", "err", "status", "pong", "split_policy"};
// These assertions compare the counts, not the order. Swapping two alternatives or two names still
// compiles but sends wrong kinds, so the variant, its list and the case numbers in the reader must
// change together.
static_assert(std::variant_size_v<Request> == kRequestKinds.size());
static_assert(std::variant_size_v<Response> == kResponseKinds.size());

} // namespace

std::string endpoint() {
  // getenv, not a cached copy: the path may change between calls (tests do).
  const char* value = std::getenv("VELKVPN_SOCKET_PATH");
  // A path that is not valid UTF-8 is treated like an unset variable and gives the default
  // endpoint.
  if (value != nullptr && velk_lib::text::is_utf8(value)) return value;
  return std::string(kDefaultEndpoint);
}

std::string_view kind(const Request& request) { return kRequestKinds[request.index()]; }
std::string_view kind(const Response& response) { return kResponseKinds[response.index()]; }

// Builds the text piece by piece: kind, then the member the request carries, then the brace. A
// timeout of 30 gives {"kind":"set_connect_timeout","secs":30}.
std::string to_json_text(const Request& request) {
  std::string out;
  open_message(out, kind(request));
  // Requests without data fall to the last, generic lambda and consist of the kind alone. A new
  // request type with data would land there too and lose it without a compile error, so it needs
  // its own lambda.
  std::visit(Overloaded{
                 [&](const request::Connect& r) {
                   open_member(out, "config");
                   write_json(out, r.config);
                 },
                 [&](const request::SetKillSwitch& r) {
                   open_member(out, "enabled");
                   out += r.enabled ? "true" : "false";
                 },
                 [&](const request::SetSplitPolicy& r) {
                   open_member(out, "policy");
                   write_json(out, r.policy);
                 },
                 [&](const request::SetConnectTimeout& r) {
                   open_member(out, "secs");
                   out += std::to_string(r.secs);
                 },
                 [](const auto&) {},
             },
             request);
  out += '}';
  return out;
}

// Same scheme as for requests; ok and pong have no member besides the kind. An error text passes
// through write_string, so bytes that are not UTF-8 are replaced and the reply can still be sent.
std::string to_json_text(const Response& response) {
  std::string out;
  open_message(out, kind(response));
  std::visit(Overloaded{
                 [&](const response::Err& r) {
                   open_member(out, "message");
                   write_string(out, r.message);
                 },
                 [&](const response::Status& r) {
                   open_member(out, "status");
                   write_json(out, r.status);
                 },
                 [&](const response::SplitPolicy& r) {
                   open_member(out, "policy");
                   write_json(out, r.policy);
                 },
                 [](const auto&) {},
             },
             response);
  out += '}';
  return out;
}

// Stops at the first problem: the JSON text, then the kind, then the member that kind needs.
// Members the kind does not use are not looked at here, so they cause no error.
std::expected<Request, std::string> request_from_json_text(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& message = *parsed;
  auto index = read_kind(message, kRequestKinds);
  if (!index) return std::unexpected(index.error());
  // The case numbers are positions in kRequestKinds. read_kind returns 0 to 7, so default stands
  // for 7, set_connect_timeout.
  switch (*index) {
    case 0: {
      auto config = read_record<VpnConfig>(message, "config");
      if (!config) return std::unexpected(config.error());
      return request::Connect{std::move(*config)};
    }
    case 1:
      return request::Disconnect{};
    case 2:
      return request::Status{};
    case 3:
      return request::Ping{};
    case 4: {
      const json* enabled = find_member(message, "enabled");
      if (enabled == nullptr) return std::unexpected(missing("enabled"));
      // No conversion takes place: the number 1 is refused with "invalid type for `enabled`:
      // expected a boolean, found number".
      if (!enabled->is_boolean()) return std::unexpected(wrong_type("enabled", "a boolean", *enabled));
      return request::SetKillSwitch{enabled->get<bool>()};
    }
    case 5: {
      auto policy = read_record<vpn::SplitPolicy>(message, "policy");
      if (!policy) return std::unexpected(policy.error());
      return request::SetSplitPolicy{std::move(*policy)};
    }
    case 6:
      return request::GetSplitPolicy{};
    default: {
      const json* secs = find_member(message, "secs");
      if (secs == nullptr) return std::unexpected(missing("secs"));
      // The reader keeps non-negative integers as unsigned; negative,
      // fractional and exponent forms, and integers past 64 bits, are not.
      if (!secs->is_number_unsigned()) {
        // For -1 or 1.5 the text ends in "found number", since type_name does not tell the number
        // forms apart.
        return std::unexpected(wrong_type("secs", "an unsigned 64-bit integer", *secs));
      }
      return request::SetConnectTimeout{secs->get<std::uint64_t>()};
    }
  }
}

// Counterpart of the response writer, with the same order of checks as for requests. Case numbers
// are positions in kResponseKinds, and default stands for 4, split_policy.
std::expected<Response, std::string> response_from_json_text(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& message = *parsed;
  auto index = read_kind(message, kResponseKinds);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0:
      return response::Ok{};
    case 1: {
      const json* text = find_member(message, "message");
      if (text == nullptr) return std::unexpected(missing("message"));
      if (!text->is_string()) return std::unexpected(wrong_type("message", "a string", *text));
      // Copies the text out, as the parsed document is gone once this function returns.
      return response::Err{text->get<std::string>()};
    }
    case 2: {
      auto status = read_record<VpnStatus>(message, "status");
      if (!status) return std::unexpected(status.error());
      return response::Status{std::move(*status)};
    }
    case 3:
      return response::Pong{};
    default: {
      auto policy = read_record<vpn::SplitPolicy>(message, "policy");
      if (!policy) return std::unexpected(policy.error());
      return response::SplitPolicy{std::move(*policy)};
    }
  }
}

std::string debug_string(const Response& response) {
  std::string out;
  std::visit(
      Overloaded{
          [&](const response::Ok&) { out = "Ok"; },
          [&](const response::Err& r) {
            out = "Err { message: ";
            // Invalid bytes are replaced before quoting, so the quoting step receives valid UTF-8.
            out += velk_lib::text::quoted_literal(velk_lib::text::utf8_lossy(r.message));
            out += " }";
          },
          [&](const response::Status& r) { out = "Status { status: " + vpn::debug_string(r.status) + " }"; },
          [&](const response::Pong&) { out = "Pong"; },
          [&](const response::SplitPolicy& r) {
            out = "SplitPolicy { policy: " + vpn::debug_string(r.policy) + " }";
          },
      },
      response);
  return out;
}

// ---- framing ---------------------------------------------------------------

std::string FrameError::message() const {
  // detail is used for invalid_data and code for io; the other kinds have fixed texts and ignore
  // both. The return after the switch covers a value outside the enumeration.
  switch (kind) {
    case Kind::unexpected_eof:
      return "unexpected end of stream";
    case Kind::frame_too_large:
      return "frame too large";
    case Kind::invalid_data:
      return detail;
    case Kind::write_zero:
      return "failed to write whole frame";
    case Kind::io:
      return code.message();
  }
  return "frame error";
}

std::expected<std::string, FrameError> encode_frame(std::string_view body) {
  // Tested before the length is narrowed to 32 bits, so an oversized body cannot end up with a
  // wrapped length in the header. A body of exactly kMaxFrameLen bytes is accepted.
  if (body.size() > kMaxFrameLen) {
    return std::unexpected(FrameError{FrameError::Kind::frame_too_large, {}, {}});
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kFrameHeaderLen + body.size());
  // The length goes out highest byte first, whatever the host's byte order, and counts the body
  // without the header. A body of 300 bytes (0x12C) gets the header 00 00 01 2C.
  frame += static_cast<char>((length >> 24) & 0xFF);
  frame += static_cast<char>((length >> 16) & 0xFF);
  frame += static_cast<char>((length >> 8) & 0xFF);
  frame += static_cast<char>(length & 0xFF);
  frame += body;
  return frame;
}

// Inverse of the header that encode_frame writes: 00 00 01 2C gives 256 + 44 = 300. Each byte is
// widened to unsigned 32 bits before the shift, because a plain uint8_t would become a signed int
// and a high first byte would reach its sign bit. The result is not compared with kMaxFrameLen
// here, so the caller has to do that before reserving memory for the body.
std::uint32_t decode_frame_length(const std::array<std::uint8_t, kFrameHeaderLen>& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

} // namespace velk_lib::vpn::ipc
