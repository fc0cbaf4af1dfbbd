// Runs inside the test bed's client namespace (under `ip netns exec`, so in a
// mount namespace of its own): installs the routes of a full tunnel through
// the stand-in tunnel device with one application bypassing it, makes one
// request through the tunnel and one from the bypassed application, then
// tears everything down while that application still runs.
//
//   routing_driver TUN ENDPOINT URL BYPASS_COPY_OF_BASH
//
// Prints "tunnel=<source seen>", "bypass=<source seen>" and "done".
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/log.hpp"
#include "util/net_addr.hpp"
#include "util/process.hpp"
#include "vpn/in_process/host/routing.hpp"

namespace in_process = velk_lib::vpn::in_process;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string tun = argv[1], url = argv[3], bypass = argv[4];
  const auto endpoint = velk_lib::net::parse_ip(argv[2]);
  if (!endpoint) return 2;
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);

  // `ip netns exec` gave us a fresh /sys without the cgroup mounts: bring the
  // (one, shared) cgroup v2 hierarchy back where the engine looks for it.
  if (::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
    std::perror("mount cgroup2");
    return 3;
  }

  // The bypassed application: a copy of bash at a path of its own, started
  // before the connect (only running processes are classified), waiting for
  // its turn on a pipe; its children inherit its group.
  const std::string result = bypass + ".result";
  int go[2];
  if (::pipe(go) != 0) return 3;
  const pid_t app = ::fork();
  if (app == 0) {
    ::dup2(go[0], 0);
    ::close(go[1]);
    const std::string script = "read _; curl -sS --max-time 15 " + url + " > " + result + ".tmp; mv " +
                               result + ".tmp " + result + "; sleep 30";
    ::execl(bypass.c_str(), bypass.c_str(), "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(go[0]);

  in_process::SplitRoutes routes;
  routes.full_tunnel = true;
  routes.exclude_v4 = {"10.77.1.0/24"}; // the LAN prefix: its route exists already
  routes.apps = {velk_lib::vpn::SplitApp{bypass, velk_lib::vpn::SplitAction::Bypass}};
  auto undo = in_process::routing::install(tun, *endpoint, routes);
  if (!undo) return 4;

  auto tunnel = velk_lib::process::run({"curl", "-sS", "--max-time", "15", url});
  std::printf("tunnel=%s\n", tunnel ? tunnel->out.c_str() : "");

  // Let the bypassed application make its request; wait (at most 20 s) for
  // what it got.
  (void)!::write(go[1], "\n", 1);
  ::close(go[1]);
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    if (FILE* f = std::fopen(result.c_str(), "r")) {
      char buf[128] = {};
      seen = std::fgets(buf, sizeof buf, f) ? buf : "?";
      std::fclose(f);
    } else {
      ::usleep(100 * 1000);
    }
  }
  std::printf("bypass=%s\n", seen.c_str());
  std::fflush(stdout);
  std::move(*undo).run(); // while the application still runs (it sleeps after its request)
  int status = 0;
  ::kill(app, SIGKILL);
  ::waitpid(app, &status, 0);
  ::rmdir("/sys/fs/cgroup/velkvpn.split");
  std::printf("done\n");
  return 0;
}
