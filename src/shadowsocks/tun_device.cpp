#include "shadowsocks/tun_device.hpp"

#include <linux/if_tun.h>

namespace velk_shadowsocks {

namespace {

// Nothing that enters the device leaves the machine as it is: TCP ends in
// our local listener and UDP payloads are re-sent by the relay. A large MTU
// lets the kernel hand over whole 64 KiB segments instead of 1500-byte
// packets, which saves most of the per-packet work. A device that refuses it
// keeps its own.
constexpr int k_tun_mtu = 65535;

} // namespace

std::expected<velk_tun::Device, std::string> open_tun_device(const TunLocalConfig& local) {
  velk_tun::DeviceConfig config;
  config.name = local.interface_name;
  config.address = local.address.address;
  // With a peer address the prefix is the destination's (as "peer a/len").
  config.prefix_length = local.destination ? local.destination->length : local.address.length;
  if (local.destination) config.destination = local.destination->address;
  config.mtu = k_tun_mtu;
  config.mtu_may_stay = true;
  config.vnet_header = true;
  // Checksums and segmentation left to the device: the kernel hands over
  // TCP segments without computing their checksums, and takes them back
  // without checking them, for the service only rewrites headers (keeping
  // the pending checksum right). Without it every byte relayed is summed
  // twice more. A kernel that refuses still works, with the header in front.
  config.offload_flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
  config.wording = velk_tun::Wording::sentences;
  return velk_tun::Device::open(config);
}

} // namespace velk_shadowsocks
