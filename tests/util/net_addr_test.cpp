/*
 * Checks the text forms of IP addresses and socket addresses: what is accepted, how it is written
 * back, and what is refused. Accepted texts go through the parser and the formatter, so both must
 * agree.
 */
#include <gtest/gtest.h>

#include "util/net_addr.hpp"

namespace net = velk_lib::net;

TEST(IpText, ParseAndFormat) {
  const std::pair<const char*, const char*> ok[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (auto [in, out] : ok) {
    auto ip = net::parse_ip(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(net::to_string(*ip), out);
  }
  for (const char* bad :
       {"", "192.0.2", "192.0.2.256", "01.2.3.4", " 192.0.2.1", "fe80::1%eth0", "host", "1.2.3.4/32"}) {
    EXPECT_FALSE(net::parse_ip(bad)) << bad;
  }
  // A NUL ends the text for the C library, not for us.
  using namespace std::string_view_literals;
  for (const auto bad : {"10.0.0.1\0junk"sv, "10.0.0.1\0"sv, "::1\0:2"sv, "\0"sv}) {
    EXPECT_FALSE(net::parse_ip(bad)) << bad.size();
  }
  EXPECT_FALSE(net::parse_socket_address("10.0.0.1\0x:80"sv));
  EXPECT_FALSE(net::parse_socket_address("[::1\0]:80"sv));
}

TEST(SocketAddressText, ParseAndFormat) {
  auto v4 = net::parse_socket_address("192.0.2.1:51820");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->port, 51820);
  EXPECT_EQ(v4->to_string(), "192.0.2.1:51820");
  auto v6 = net::parse_socket_address("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ip.is_v6());
  EXPECT_EQ(v6->to_string(), "[2001:db8::1]:443");
  // 65536 is one past the largest 16-bit port. An IPv6 address needs brackets, an IPv4 address
  // must not have them, and a host name is not resolved.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:+1", "2001:db8::1:443",
                          "[192.0.2.1]:80", "[2001:db8::1]", "host:80", "[::1]:80x"}) {
    auto r = net::parse_socket_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}
