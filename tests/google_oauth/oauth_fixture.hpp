// A fake browser for the Google sign-in: a URL opener that reads the
// authorization URL and then plays the redirect back to the loopback
// listener with whatever bytes a test gives it.
#pragma once

#include <arpa/inet.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "google_oauth/oauth.hpp"
#include "util/base64.hpp"

namespace velk_test {

struct AuthRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> params; // in order
  int port = 0;                                            // of redirect_uri
  std::string get(const std::string& name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return {};
  }
};

// Connects to 127.0.0.1:port, sends `bytes` (nothing when empty), and reads
// the reply until the server closes or `wait` passes.
inline std::string connect_and_send(int port, const std::string& bytes,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<refused>";
  }
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (bytes.empty()) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class FakeOpener : public velk_lib::google_oauth::UrlOpener {
public:
  // `browser` runs on a thread of its own once the URL is opened.
  explicit FakeOpener(std::function<void(const AuthRequest&)> browser,
                      std::expected<void, std::string> result = {})
      : browser_(std::move(browser)), result_(std::move(result)) {}
  ~FakeOpener() override { join(); }

  std::expected<void, std::string> open(const std::string& url) override {
    AuthRequest request{url, {}, 0};
    auto q = url.find('?');
    std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto eq = piece.find('=');
      request.params.emplace_back(velk_lib::google_oauth::percent_decode(piece.substr(0, eq)),
                                  velk_lib::google_oauth::percent_decode(piece.substr(eq + 1)));
    }
    auto redirect = request.get("redirect_uri");
    if (auto colon = redirect.rfind(':'); colon != std::string::npos)
      request.port = std::stoi(redirect.substr(colon + 1));
    {
      std::lock_guard lock(mutex_);
      opened_ = request;
    }
    if (browser_) threads_.emplace_back(browser_, request);
    return result_;
  }

  std::optional<AuthRequest> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

private:
  std::function<void(const AuthRequest&)> browser_;
  std::expected<void, std::string> result_;
  std::mutex mutex_;
  std::optional<AuthRequest> opened_;
  std::vector<std::thread> threads_;
};

inline std::string b64url(const std::string& text) {
  return velk_lib::base64::encode(text, velk_lib::base64::Alphabet::url_safe, false);
}

// An unsigned ID token with the given claims.
inline std::string id_token(const std::string& claims) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims) + ".c2lnbmF0dXJl";
}

} // namespace velk_test
