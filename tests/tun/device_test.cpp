// Real devices opened as each tunnel asks, inside a namespace of the test's
// own: the name asked for or the kernel's, the address with its prefix or
// peer, the MTU or the device's own when it refuses one, the header and
// offloads, and the texts of a refusal.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/netns.hpp"
#include "tun/device.hpp"

namespace velk_tun {
namespace {

namespace asio = boost::asio;

// Runs `body` on a thread inside the namespace, where the devices it opens
// live and die.
void inside(const velk_test::NetNamespace& ns, const std::function<void()>& body) {
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  }).join();
}

std::string shown(const velk_test::NetNamespace& ns, const std::string& what, const std::string& device) {
  auto out = ns.run({"ip", "-o", what, "show", "dev", device});
  return out && out->success() ? out->out : "";
}

DeviceConfig named(const std::string& name) {
  DeviceConfig config;
  config.name = name;
  config.address = asio::ip::make_address_v4("10.91.0.1");
  config.prefix_length = 24;
  config.destination = asio::ip::make_address_v4("10.91.0.2");
  config.mtu = 65535;
  config.mtu_may_stay = true;
  config.offload_flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
  config.wording = Wording::sentences;
  return config;
}

DeviceConfig kernel_named(int mtu) {
  DeviceConfig config;
  config.address = asio::ip::make_address_v4("10.92.0.1");
  config.mtu = mtu;
  config.plain_if_refused = true;
  config.offload_flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  return config;
}

TEST(TunDevice, OpensAsEachTunnelAsks) {
  VELK_REQUIRE_ROOT();
  auto ns = velk_test::NetNamespace::create("tund");
  ASSERT_TRUE(ns) << ns.error();
  const std::string name = velk_test::unique_name("vt");
  inside(*ns, [&] {
    auto device = Device::open(named(name));
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->name(), name);
    EXPECT_EQ(device->mtu(), 65535);
    EXPECT_TRUE(device->vnet_header());
    EXPECT_TRUE(device->offloads());
    EXPECT_NE(shown(*ns, "addr", name).find("inet 10.91.0.1 peer 10.91.0.2/24"), std::string::npos)
        << shown(*ns, "addr", name);
    const std::string link = shown(*ns, "link", name);
    EXPECT_NE(link.find("mtu 65535"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;

    // The name is held: a second opening is refused, in the service's words.
    auto again = Device::open(named(name));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("tun device " + name + ": cannot create the device: "))
        << again.error();

    auto plain = Device::open(kernel_named(1420));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->name().starts_with("tun")) << plain->name();
    EXPECT_EQ(plain->mtu(), 1420);
    EXPECT_TRUE(plain->vnet_header());
    EXPECT_NE(shown(*ns, "addr", plain->name()).find("inet 10.92.0.1/32"), std::string::npos)
        << shown(*ns, "addr", plain->name());

    // Closing removes the device.
    const std::string gone = plain->name();
    plain->close();
    EXPECT_EQ(shown(*ns, "link", gone), "");
  });
}

TEST(TunDevice, RefusedMtuFailsOrKeepsTheDevicesOwn) {
  VELK_REQUIRE_ROOT();
  auto ns = velk_test::NetNamespace::create("tunm");
  ASSERT_TRUE(ns) << ns.error();
  inside(*ns, [&] {
    // A TUN device takes no MTU above 65535.
    auto refused = Device::open(kernel_named(70000));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("tun create: set mtu: ")) << refused.error();

    DeviceConfig config = named(velk_test::unique_name("vt"));
    config.mtu = 70000;
    auto kept = Device::open(config);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->mtu(), 1500);
  });
}

} // namespace
} // namespace velk_tun
