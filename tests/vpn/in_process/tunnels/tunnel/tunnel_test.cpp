// Key decoding, the choice of the device address and the loop buffer size.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/base64.hpp"
#include "vpn/in_process/tunnels/tunnel.hpp"

namespace velk_lib::vpn::in_process::tunnel {
namespace {

// The result holds n identical bytes, so a test picks only the decoded length. For n = 32 the text
// is 44 characters long and ends in a single '='.
std::string b64_of(std::size_t n) { return base64::encode(std::string(n, '\x42')); }

TEST(DecodeKey, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // The length is checked after trimming and decoding, so 31 or 33 bytes of valid base64 report
  // the decoded count, and an empty text counts as 0 bytes, not as a base64 error.
  const Case cases[] = {
      {b64_of(32), std::nullopt},
      {" \t" + b64_of(32) + "\n", std::nullopt},
      {"\u00a0" + b64_of(32) + "\u2003", std::nullopt}, // Unicode white space too
      {b64_of(31), "expected 32-byte key, got 31"},
      {b64_of(33), "expected 32-byte key, got 33"},
      {"", "expected 32-byte key, got 0"},
  };
  for (const auto& c : cases) {
    auto key = decode_key(c.text);
    if (c.error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ((*key)[0], 0x42);
      EXPECT_EQ((*key)[31], 0x42);
    }
  }
  // These fail in the decoder, before any length check: characters outside the alphabet, 44
  // characters cut to 43 so that the padding is gone, and a line break in the middle, which
  // trimming at the ends leaves in place.
  for (const std::string& bad :
       std::vector<std::string>{"not base64!", b64_of(32).substr(0, 43), "QUJD\nREVG"}) {
    auto key = decode_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_TRUE(key.error().starts_with("base64 key: ")) << key.error();
  }
}

TEST(DeviceAddress, FirstIpv4EntryWins) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {{"fd00::2/64", "10.7.0.2/24"}, "10.7.0.2"},
      {{"10.7.0.9"}, "10.7.0.9"},
      {{"10.1.0.1/32", "10.2.0.1/32"}, "10.1.0.1"},
      {{"garbage", "10.3.0.1/16"}, "10.3.0.1"},
      {{"fd00::2/64"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = device_address(c.addresses);
    if (c.address) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_string(), *c.address);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "no IPv4 address in [Interface]");
    }
  }
}

TEST(BufferSize, MaxOfMtuAnd1500Plus64) {
  // An MTU below 1500 is raised to 1500 before the 64 is added: 1420 gives 1500 + 64 = 1564, while
  // 9000 gives 9064.
  EXPECT_EQ(buffer_size(1420), 1564u);
  EXPECT_EQ(buffer_size(1500), 1564u);
  EXPECT_EQ(buffer_size(9000), 9064u);
}

TEST(Setup, KeyFaultsFailBeforeAnythingIsMade) {
  boost::asio::io_context io;
  WgConfig config;
  // The base configuration has to pass these checks, so that each case below fails through its own
  // change alone.
  config.private_key = b64_of(32);
  config.peer.public_key = b64_of(32);
  config.addresses = {"10.7.0.2/24"};
  config.peer.endpoint = {*net::parse_ip("192.0.2.1"), 51820};
  bool host_touched = false;
  HostChanges host;
  // Both hooks only record that they were called; the empty optional means there is no step to
  // undo.
  host.install_routes = [&](auto&&...) {
    host_touched = true;
    return std::optional<UndoStep>();
  };
  host.install_dns = [&](auto&&...) {
    host_touched = true;
    return std::optional<UndoStep>();
  };

  struct Case {
    std::function<void(WgConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](WgConfig& c) { c.private_key = b64_of(31); }, "expected 32-byte key, got 31"},
      {[](WgConfig& c) { c.peer.public_key = "#"; }, "base64 key: "},
      {[](WgConfig& c) { c.peer.preshared_key = b64_of(16); }, "expected 32-byte key, got 16"},
      {[](WgConfig& c) { c.addresses = {"fd00::2/64"}; }, "no IPv4 address in [Interface]"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one fault cannot carry over into the next.
    WgConfig changed = config;
    c.change(changed);
    auto record = setup(changed, {}, io.get_executor(), host);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with(c.error)) << record.error();
  }
  EXPECT_FALSE(host_touched);
}

} // namespace
} // namespace velk_lib::vpn::in_process::tunnel
