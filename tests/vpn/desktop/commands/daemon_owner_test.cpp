// The service client refuses a socket that neither root nor our own user
// serves: a process of another user bound the path first. Needs root (to
// start that process as another user).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "api/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "vpn/desktop/daemon.hpp"

namespace vpn = velk_lib::vpn;

namespace {

constexpr uid_t kNobody = 65534;

// Listens on `path` as `uid`, accepts `connections` connections and exits 0
// when none of them carried a byte, 1 when one did, 2 on a set-up failure.
pid_t serve_as(uid_t uid, const std::string& path, int connections, int ready_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the parent has threads.
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    ::_exit(2);
  (void)!::write(ready_fd, "r", 1);
  int code = 0;
  for (int i = 0; i < connections; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(2);
    const int c = ::accept(fd, nullptr, nullptr);
    char byte;
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 10000) == 1 && ::read(c, &byte, 1) == 1) code = 1;
    ::close(c);
  }
  ::_exit(code);
}

TEST(ServiceOwner, ASocketOfAnotherUserGetsNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  velk_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = (dir / "velkvpnd.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = serve_as(kNobody, path, 2, ready[1]);
  ASSERT_GT(child, 0);
  char byte = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  auto client = std::make_shared<vpn::DaemonBackend>(path);
  const std::string refused = "daemon connect: the service socket is not owned by root";
  vpn::VpnStatus status = velk_test::run(client->status());
  EXPECT_EQ(status.state, vpn::VpnState::Error);
  EXPECT_EQ(status.error, refused);
  vpn::VpnConfig config = vpn::OpenVpnConfig{"client\n", "ann", "secret"};
  auto connected = velk_test::run(client->connect(std::move(config)));
  EXPECT_EQ(connected, vpn::VpnBackend::Result(std::unexpected(refused)));

  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the impostor received bytes";
  ::close(ready[0]);
  ::close(ready[1]);
}

} // namespace
