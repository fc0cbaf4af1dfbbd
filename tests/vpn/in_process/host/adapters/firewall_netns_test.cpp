// The kill switch with the real nft, inside network namespaces made for the
// test: client namespace A reaches namespace B over a "LAN" link and over a
// second link that stands in for the tunnel device. The checks send UDP from
// a thread that lives in A: a datagram the lockdown drops fails at once with
// "Operation not permitted".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "vpn/in_process/host/firewall.hpp"

using namespace velk_lib::vpn::in_process;
using velk_lib::net::parse_ip;

namespace {

// Runs body on a thread that has joined the namespace; returns a setup failure or "".
std::string inside(const velk_test::NetNamespace& ns, const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    const std::string path = "/run/netns/" + ns.name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "setns " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    body();
  });
  worker.join();
  return failure;
}

// 0 when a datagram to address:port leaves, else the errno of the send.
int send_udp(const char* address, int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const char payload[] = "velk";
  const ssize_t n = ::sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = n < 0 ? errno : 0;
  ::close(s);
  return error;
}

void must(const std::expected<velk_lib::process::Output, std::string>& r, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error();
  ASSERT_TRUE(r->success()) << what << ": " << r->err;
}

} // namespace

TEST(KillSwitchNetns, LetsOutServerTunnelLanAndDhcpOnly) {
  VELK_REQUIRE_ROOT();
  auto a = velk_test::NetNamespace::create("ksa");
  auto b = velk_test::NetNamespace::create("ksb");
  ASSERT_TRUE(a && b);
  must(a->run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lanp", "netns", b->name()}),
       "lan link");
  must(a->run({"ip", "link", "add", "vtun0", "type", "veth", "peer", "name", "vtunp", "netns", b->name()}),
       "tun link");
  for (auto cmd :
       std::vector<std::vector<std::string>>{{"ip", "addr", "add", "198.51.100.1/24", "dev", "lan0"},
                                             {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
                                             {"ip", "link", "set", "lan0", "up"},
                                             {"ip", "addr", "add", "100.64.0.1/30", "dev", "vtun0"},
                                             {"ip", "link", "set", "vtun0", "up"},
                                             {"ip", "route", "add", "203.0.113.0/24", "dev", "vtun0"}}) {
    must(a->run(cmd), velk_lib::process::command_line(cmd));
  }
  for (auto cmd :
       std::vector<std::vector<std::string>>{{"ip", "addr", "add", "198.51.100.2/24", "dev", "lanp"},
                                             {"ip", "addr", "add", "198.51.100.3/24", "dev", "lanp"},
                                             {"ip", "addr", "add", "192.168.77.2/24", "dev", "lanp"},
                                             {"ip", "link", "set", "lanp", "up"},
                                             {"ip", "addr", "add", "100.64.0.2/30", "dev", "vtunp"},
                                             {"ip", "link", "set", "vtunp", "up"}}) {
    must(b->run(cmd), velk_lib::process::command_line(cmd));
  }

  velk_test::LogCapture log("velk_lib::vpn::in_process::firewall");
  auto failure = inside(*a, [&] {
    EXPECT_EQ(send_udp("198.51.100.3", 51820), 0); // before: everything leaves

    auto release = firewall::engage({{*parse_ip("198.51.100.2")}, {"vtun0"}});
    ASSERT_TRUE(release) << log.text();
    auto listed = a->run({"nft", "list", "table", "inet", "velk_ks"});
    ASSERT_TRUE(listed && listed->success());
    EXPECT_NE(listed->out.find("policy drop"), std::string::npos) << listed->out;
    EXPECT_NE(listed->out.find("ip daddr 198.51.100.2 accept"), std::string::npos) << listed->out;
    EXPECT_NE(listed->out.find("oifname \"vtun0\" accept"), std::string::npos) << listed->out;

    EXPECT_EQ(send_udp("198.51.100.2", 51820), 0);     // the server
    EXPECT_EQ(send_udp("203.0.113.1", 9), 0);          // anything through the tunnel device
    EXPECT_EQ(send_udp("198.51.100.3", 51820), EPERM); // another address
    EXPECT_EQ(send_udp("192.168.77.2", 53), 0);        // the LAN
    EXPECT_EQ(send_udp("198.51.100.3", 67), 0);        // DHCP
    EXPECT_EQ(send_udp("127.0.0.1", 9), 0);            // loopback

    // Replacing the rules is one transaction: still one table, new rules in force.
    ASSERT_TRUE(firewall::replace({{*parse_ip("198.51.100.2"), *parse_ip("198.51.100.3")}, {"vtun0"}}));
    auto tables = a->run({"nft", "list", "tables"});
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->out, "table inet velk_ks\n");
    EXPECT_EQ(send_udp("198.51.100.3", 51820), 0);
    EXPECT_EQ(send_udp("198.51.100.4", 51820), EPERM);

    // Engaging again replaces the table instead of adding a second one.
    auto again = firewall::engage({{*parse_ip("198.51.100.2")}, {}});
    ASSERT_TRUE(again);
    tables = a->run({"nft", "list", "tables"});
    EXPECT_EQ(tables->out, "table inet velk_ks\n");
    EXPECT_EQ(send_udp("203.0.113.1", 9), EPERM); // no tunnel device allowed this time

    std::move(*again).run();
    std::move(*release).run(); // already gone: still says so, harmlessly
    tables = a->run({"nft", "list", "tables"});
    EXPECT_EQ(tables->out, "");
    EXPECT_EQ(send_udp("198.51.100.3", 51820), 0);
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(log.contains("info VPN(ks): nftables lockdown engaged (1 server IP(s))"));
  EXPECT_TRUE(log.contains("info VPN(ks): nftables lockdown lifted"));
}
