// The error texts of a failed device opening, in both wordings: the engine
// reports the terse ones as its connect error, the Shadowsocks service the
// sentences (the page and the logs show both).
#include <gtest/gtest.h>

#include "tun/device.hpp"

namespace velk_tun {
namespace {

TEST(TunDeviceText, EachStepInBothWordings) {
  struct Row {
    Step step;
    const char* terse;
    const char* sentence;
  };
  const Row rows[] = {
      {Step::open, "tun create: open /dev/net/tun: E", "tun device velkss0: cannot open /dev/net/tun: E"},
      {Step::attach, "tun create: TUNSETIFF: E", "tun device velkss0: cannot create the device: E"},
      {Step::name, "tun name: E", "tun device velkss0: cannot read the name: E"},
      {Step::control, "tun create: control socket: E", "tun device velkss0: cannot configure: E"},
      {Step::address, "tun create: set address: E", "tun device velkss0: cannot set the address: E"},
      {Step::destination, "tun create: set destination: E",
       "tun device velkss0: cannot set the destination: E"},
      {Step::netmask, "tun create: set netmask: E", "tun device velkss0: cannot set the netmask: E"},
      {Step::set_mtu, "tun create: set mtu: E", "tun device velkss0: cannot set the MTU: E"},
      {Step::read_mtu, "tun create: get mtu: E", "tun device velkss0: cannot read the MTU: E"},
      {Step::read_flags, "tun create: get flags: E", "tun device velkss0: cannot read the flags: E"},
      {Step::up, "tun create: set up: E", "tun device velkss0: cannot bring it up: E"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure_text(Wording::terse, "", row.step, "E"), row.terse);
    EXPECT_EQ(failure_text(Wording::sentences, "velkss0", row.step, "E"), row.sentence);
  }
}

} // namespace
} // namespace velk_tun
