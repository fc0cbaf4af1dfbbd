// velkvpnd as a process, as root, inside a network namespace of its own (so
// its engine can never touch this machine's network), with its socket,
// pidfiles and configuration under a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;

namespace {

std::string frame(const std::string& body) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (24 - 8 * i));
  return f + body;
}

// A running service: started in the background, its standard error kept in
// a file, always killed at the end.
class Service {
public:
  Service(const velk_test::NetNamespace& ns, const std::string& program, const std::vector<std::string>& env,
          const fs::path& log)
      : log_(log) {
    std::vector<std::string> argv = ns.exec_prefix();
    argv.insert(argv.begin(), "env");
    argv.insert(argv.begin() + 1, env.begin(), env.end());
    argv.push_back(program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnp(&pid_, "env", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The program's own pid: `ip netns exec` and `env` exec in place.
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  pid_t pid_ = -1;
  fs::path log_;
};

const std::string pong = frame(R"({"kind":"pong"})");

// One request and its reply over the socket, from a client run as `prefix`
// (empty: as root). Returns the raw reply bytes ("" when closed unanswered).
std::string exchange(const fs::path& socket, const std::string& body, std::vector<std::string> prefix = {}) {
  velk_lib::process::Options o;
  o.stdin_data = frame(body);
  o.timeout = std::chrono::seconds(5);
  prefix.insert(prefix.end(), {"socat", "-t2", "-", "UNIX-CONNECT:" + socket.string()});
  auto r = velk_lib::process::run(prefix, o);
  return r ? r->out : "";
}

// Sends raw bytes on one connection and reads until the service closes it
// (at most 5 s); what came back.
std::string send_raw(const fs::path& socket, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (std::size_t done = 0; done < bytes.size();) {
      const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

bool wait_for(const std::function<bool()>& ready) {
  // At most 15 s, however loaded the machine and however long one probe
  // takes (a ping to a service that accepts but does not answer takes
  // seconds), so that a failure shows the service's log.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 0; i < 750 && std::chrono::steady_clock::now() < until; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ServiceProcess : public ::testing::Test {
protected:
  void SetUp() override {
    if (!velk_test::is_root()) GTEST_SKIP() << "needs root";
    auto ns = velk_test::NetNamespace::create("svc");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // Reachable by the unprivileged test client too.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    socket_ = dir_ / "run" / "deep" / "velkvpnd.sock";
    conf_ = dir_ / "velkvpnd.conf";
    std::ofstream(conf_) << "allowed_group=4242\n";
    ::chmod(conf_.c_str(), 0644);
  }
  std::vector<std::string> env() const {
    return {"VELKVPN_SOCKET_PATH=" + socket_.string(),
            "VELKVPN_OPENVPN_PIDFILE=" + (dir_ / "ovpn.pid").string(),
            "VELKVPN_OPENCONNECT_PIDFILE=" + (dir_ / "occ.pid").string(), "VELKVPND_CONFIG=" + conf_.string(),
            "TMPDIR=" + dir_.path().string()};
  }
  Service start(const std::string& program = VELKVPND_PROGRAM) {
    return Service(*ns_, program, env(), dir_ / ("log" + std::to_string(counter_++)));
  }
  // Serving: a ping is answered. The signal handlers are installed before
  // the first connection is accepted, so a signal sent after this is handled.
  bool listening() const { return exchange(socket_, R"({"kind":"ping"})") == pong; }

  velk_test::TempDir dir_;
  std::optional<velk_test::NetNamespace> ns_;
  fs::path socket_, conf_;
  int counter_ = 0;
};

} // namespace

TEST_F(ServiceProcess, CreatesTheFolderChainAnswersPingAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto service = start();
    ASSERT_TRUE(wait_for([&] { return listening(); })) << service.log();
    struct stat st {};
    ::stat(socket_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})"), pong);
    service.signal(sig);
    EXPECT_EQ(service.wait(), 0) << service.log();
    EXPECT_FALSE(fs::exists(socket_));
    const std::string log = service.log();
    EXPECT_NE(log.find("velkvpnd 0.1.2 starting"), std::string::npos) << log;
    EXPECT_NE(
        log.find(sig == SIGTERM ? "velkvpnd: SIGTERM, shutting down" : "velkvpnd: SIGINT, shutting down"),
        std::string::npos)
        << log;
  }
}

TEST_F(ServiceProcess, ReplacesAStaleSocketButNeverAnotherFile) {
  fs::create_directories(socket_.parent_path());
  {
    // A socket file left by a crash.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    auto service = start();
    ASSERT_TRUE(wait_for([&] { return exchange(socket_, R"({"kind":"ping"})") == pong; })) << service.log();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
  std::ofstream(socket_) << "not a socket";
  auto refused = start();
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_NE(refused.log().find("Error: "), std::string::npos) << refused.log();
  std::ifstream kept(socket_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "not a socket");
}

// Malformed requests of every kind, again and again, each on a connection
// of its own: the service refuses them all, keeps serving, and afterwards
// holds about the memory it held before.
TEST_F(ServiceProcess, MalformedFramesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  auto service = start();
  ASSERT_TRUE(wait_for([&] { return listening(); })) << service.log();
  const long before = resident_kib(service.pid());
  ASSERT_GT(before, 0);

  constexpr std::size_t big = 1'000'000; // within the frame limit
  std::string flat = "[";
  while (flat.size() < big) flat += "1,";
  flat += "1]";
  std::string keys = "{";
  for (int i = 0; keys.size() < big; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  std::string nested_objects;
  while (nested_objects.size() < big) nested_objects += R"({"a":)";
  const std::vector<std::string> frames = {
      frame(std::string(big, '[')),                         // 1,000,000 levels of arrays
      frame(nested_objects),                                // 200,000 levels of objects
      frame(flat),                                          // one wide array
      frame(keys),                                          // one wide object
      frame(R"({"kind":"connect","config":)" + flat + "}"), // the wrong shape
      frame(R"({"kind":"set_split_policy","policy":{"nets":)" + flat + "}}"),
      frame(std::string(big, 'x')),                // not JSON
      frame("{\"kind\":\"ping\",\"x\":\"\xff\"}"), // not UTF-8
      frame(R"({"kind":"ping","kind":"ping"})"),   // a duplicate key
      std::string("\x7f\xff\xff\xff"),             // a length over the limit
      frame(flat).substr(0, 1000),                 // cut off inside the body
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& bytes : frames) EXPECT_NE(send_raw(socket_, bytes), pong);
  }
  EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})"), pong);
  const long after = resident_kib(service.pid());
  EXPECT_LT(after - before, 16 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
}

TEST_F(ServiceProcess, EmptySocketPathFailsStartUp) {
  socket_ = "";
  auto service = start();
  EXPECT_EQ(service.wait(), 1);
  EXPECT_NE(service.log().find("Error: "), std::string::npos);
}

TEST_F(ServiceProcess, SocketPathTooLongForTheKernelFailsStartUp) {
  // 107 bytes is the most a Unix socket path can hold; 108 and more cannot be bound.
  for (const std::size_t length : {std::size_t{108}, std::size_t{200}}) {
    const std::string base = (dir_ / "").string();
    socket_ = base + std::string(length - base.size(), 's');
    ASSERT_EQ(socket_.string().size(), length);
    auto service = start();
    EXPECT_EQ(service.wait(), 1) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("Error: cannot listen on " + socket_.string() +
                       ": the socket path is longer than 107 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("terminate"), std::string::npos) << log;
  }
}

TEST_F(ServiceProcess, AdmitsRootAndTheConfiguredGroupOnly) {
  auto service = start();
  ASSERT_TRUE(wait_for([&] { return listening(); })) << service.log();
  const std::vector<std::string> nobody{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  const std::vector<std::string> member{"setpriv", "--reuid",  "65534", "--regid",
                                        "65534",   "--groups", "4242"};
  const std::vector<std::string> primary{"setpriv", "--reuid", "65534", "--regid", "4242", "--clear-groups"};
  EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})", nobody), "");
  EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})", member), pong);
  EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})", primary), pong);
  EXPECT_EQ(exchange(socket_, R"({"kind":"ping"})"), pong);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_NE(service.log().find("velkvpnd: refusing uid 65534"), std::string::npos) << service.log();
}

TEST_F(ServiceProcess, SecondSignalDuringASlowDisconnectIsOnlyQueued) {
  auto service = start(SLOW_ENGINE_SERVICE);
  ASSERT_TRUE(wait_for([&] { return listening(); })) << service.log();
  service.signal(SIGTERM);
  ASSERT_TRUE(wait_for([&] { return service.log().find("slow disconnect begins") != std::string::npos; }));
  service.signal(SIGTERM);
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0) << service.log();
  EXPECT_NE(service.log().find("slow disconnect ends"), std::string::npos) << service.log();
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(ServiceProcess, ReapsALeftProgramAndItsFolderAtStart) {
  // A left private folder holding a password file, and a pidfile whose
  // process is gone.
  fs::create_directories(dir_ / "velkvpn-ovpn-old");
  std::ofstream(dir_ / "velkvpn-ovpn-old" / "auth.txt") << "user\nsecret\n";
  std::ofstream(dir_ / "ovpn.pid") << "999999";
  auto service = start();
  ASSERT_TRUE(wait_for([&] { return listening(); })) << service.log();
  EXPECT_FALSE(fs::exists(dir_ / "velkvpn-ovpn-old"));
  EXPECT_FALSE(fs::exists(dir_ / "ovpn.pid"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}
