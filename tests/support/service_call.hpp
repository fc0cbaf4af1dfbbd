// One request and its reply over the service socket, on a fresh connection
// of its own, as the desktop program's service client makes them. For tests
// and benchmarks that talk to a running velkvpnd without a runtime.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vpn/ipc.hpp"

namespace velk_test {

// The reply, or none when the service did not answer within `limit`.
inline std::optional<velk_lib::vpn::ipc::Response> call_service(
    const std::string& socket_path, const velk_lib::vpn::ipc::Request& request,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  namespace ipc = velk_lib::vpn::ipc;
  using Clock = std::chrono::steady_clock;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  std::optional<ipc::Response> response;
  const auto frame = ipc::encode_frame(ipc::to_json_text(request));
  if (frame && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame->size())) {
    const auto until = Clock::now() + limit;
    std::string reply;
    char buffer[4096];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.size() < ipc::kFrameHeaderLen) continue;
      std::size_t length = 0;
      for (std::size_t i = 0; i < ipc::kFrameHeaderLen; ++i)
        length = length << 8 | static_cast<std::uint8_t>(reply[i]);
      if (reply.size() < ipc::kFrameHeaderLen + length) continue;
      auto parsed =
          ipc::response_from_json_text(std::string_view(reply).substr(ipc::kFrameHeaderLen, length));
      if (parsed) response = std::move(*parsed);
      break;
    }
  }
  ::close(fd);
  return response;
}

} // namespace velk_test
