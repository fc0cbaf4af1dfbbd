// Looks up WireGuard endpoints in a world of its own: a private mount
// namespace where a given hosts file and resolv.conf are bind-mounted over
// the system's, inside a fresh network namespace with nothing but a
// loopback link that is down, so no query can leave the machine.
//
//   resolve_probe HOSTS RESOLV_CONF ENDPOINT...
//
// For each endpoint it prints two lines:
//   parse <endpoint>   or   error <text>      (the whole-file parse)
//   all <addr> <addr> ...                     (every address the look-up gave)
// Exit status 2 when the private world cannot be set up.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vpn/parser.hpp"

namespace parser = velk_lib::vpn::parser;

namespace {

bool bind_over(const char* source, const char* target) {
  if (mount(source, target, nullptr, MS_BIND, nullptr) == 0) return true;
  std::fprintf(stderr, "bind %s over %s: %s\n", source, target, std::strerror(errno));
  return false;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: resolve_probe HOSTS RESOLV_CONF ENDPOINT...\n");
    return 2;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
    return 2;
  }
  // Our mounts must not propagate back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
    return 2;
  }
  if (!bind_over(argv[1], "/etc/hosts") || !bind_over(argv[2], "/etc/resolv.conf")) return 2;

  for (int i = 3; i < argc; ++i) {
    const std::string endpoint = argv[i];
    auto config =
        parser::parse("[Interface]\nPrivateKey = a\n[Peer]\nPublicKey = b\nEndpoint = " + endpoint + "\n");
    if (config) {
      std::printf("parse %s\n", config->peer.endpoint.to_string().c_str());
    } else {
      std::printf("error %s\n", config.error().c_str());
    }
    std::string all = "all";
    if (auto found = parser::resolve_host_port(endpoint)) {
      for (const auto& address : *found) all += " " + address.to_string();
    }
    std::printf("%s\n", all.c_str());
  }
  return 0;
}
