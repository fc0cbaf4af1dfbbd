// A WireGuard responder for the WireGuard benchmark only: our own protocol
// library behind a TUN device in the server namespace, so that our client can
// be measured against a peer that is not the bottleneck. It never initiates;
// it answers the client's handshakes and follows the client's address like a
// server does (the source of the last datagram that authenticated).
//
//   wg_responder --tun NAME --address 10.99.3.1/24 --mtu 1420
//                --private KEY --peer KEY --listen-port PORT
//
// One thread, batched socket I/O (util/udp_batch: segmentation offload on
// sending, recvmmsg with receive offload where the kernel has it), the
// device with TCP segmentation offload both ways (tun/offload,
// as our client), each batch's AEAD work done together (wireguard/aead_batch,
// with as many crypto threads as our client), a 250 ms timer tick.
// SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/process.hpp"
#include "util/udp_batch.hpp"
#include "util/workers.hpp"
#include "tun/offload.hpp"
#include "endpoint_program.hpp"
#include "wireguard/session.hpp"

namespace {

using namespace endpoint_program;
namespace tun_offload = velk_tun::offload;

constexpr std::size_t k_batch = 64;

} // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* required : {"--tun", "--address", "--private", "--peer", "--listen-port"})
    if (!opt.count(required)) fail(std::string("missing ") + required);
  const int mtu = opt.count("--mtu") ? std::stoi(opt["--mtu"]) : 1420;

  program_name = "wg_responder";
  stop_on_signals();

  const int tun = open_tun(opt["--tun"], opt["--address"], mtu, true);

  const int udp = open_udp(static_cast<std::uint16_t>(std::stoi(opt["--listen-port"])));
  velk_wireguard::Session session(session_config(opt["--private"], opt["--peer"], 0x7e5b));

  const std::size_t buffer_size = std::max(mtu, 1500) + 64;
  velk_lib::udp_batch::SendBatch out(buffer_size, k_batch);
  velk_lib::udp_batch::RecvBatch in(buffer_size, k_batch);
  std::vector<std::uint8_t> plain(buffer_size), frame(tun_offload::k_max_frame);
  tun_offload::Coalescer joined;
  constexpr std::size_t k_crypto_threads = 0; // as our client's loop, for the reason given there
  velk_lib::workers::Workers crypto(velk_lib::workers::Workers::useful_threads(k_crypto_threads));
  constexpr std::size_t k_offload_messages = 8;
  in.enable_receive_offload(udp, k_offload_messages);
  velk_wireguard::AeadBatch sealing(k_batch),
      opening(k_offload_messages * velk_lib::udp_batch::k_max_segments);
  std::vector<std::size_t> source_of(k_offload_messages *
                                     velk_lib::udp_batch::k_max_segments); // job -> datagram
  auto write_joined = [&] {
    if (joined.empty()) return;
    const auto f = joined.frame();
    if (write(tun, f.data(), f.size()) < 0) std::perror("wg_responder: tun write");
    joined.clear();
  };
  std::optional<sockaddr_in> client;
  // A full socket buffer is waited out, so the benchmark does not measure
  // our own drops.
  auto flush = [&] {
    sealing.run(&crypto);
    sealing.clear();
    if (client)
      for (int attempt = 0;
           attempt < 100 && out.send(udp, reinterpret_cast<sockaddr*>(&*client), sizeof *client); ++attempt) {
        pollfd room{udp, POLLOUT, 0};
        poll(&room, 1, 10);
      }
    out.clear();
  };

  auto next_tick = std::chrono::steady_clock::now();
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      auto r = session.update_timers(out.slot());
      if (r.action == velk_wireguard::Action::write_to_network) out.commit(r.packet.size());
      flush();
      next_tick = now + std::chrono::milliseconds(250);
    }
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
    if (poll(fds, 2, static_cast<int>(std::max<long>(wait, 0))) <= 0) continue;

    if (fds[0].revents & POLLIN) { // dropped while no client is known
      for (std::size_t k = 0; k < k_batch; ++k) {
        const ssize_t n = read(tun, frame.data(), frame.size());
        if (n <= 0) break;
        const auto read = std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(n));
        const std::size_t count = tun_offload::packet_count(read);
        if (out.size() + count > k_batch) flush();
        for (std::size_t i = 0; i < count; ++i) {
          if (out.full()) flush();
          auto slot = out.slot();
          auto room = slot.subspan(velk_wireguard::TRANSPORT_HEADER_LEN);
          const std::size_t length = tun_offload::write_packet(read, i, room);
          if (length == 0) continue;
          auto r = session.encapsulate_deferred(room.first(length), slot, sealing);
          if (r.action == velk_wireguard::Action::write_to_network) out.commit(r.packet.size());
        }
      }
      flush();
    }
    std::size_t count = 0;
    auto deliver = [&](const velk_wireguard::Result& r) {
      if (r.action != velk_wireguard::Action::write_to_tunnel_v4 &&
          r.action != velk_wireguard::Action::write_to_tunnel_v6)
        return;
      if (!joined.add(r.packet)) {
        write_joined();
        joined.add(r.packet);
      }
    };
    // Transport data is opened together, in the order it came; a handshake
    // first lets what came before it through.
    auto deliver_opened = [&] {
      opening.run(&crypto);
      for (std::size_t j = 0; j < opening.size(); ++j) {
        auto r = session.complete_deferred(opening, j);
        if (r.action == velk_wireguard::Action::error) continue;
        std::memcpy(&client.emplace(), in.source(source_of[j]), sizeof(sockaddr_in));
        deliver(r);
      }
      opening.clear();
    };
    if ((fds[1].revents & POLLIN) && !in.receive(udp, count)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (velk_wireguard::Session::is_transport_data(in.datagram(i))) {
          source_of[opening.size()] = i;
          session.decapsulate_deferred(in.datagram(i), opening);
          continue;
        }
        deliver_opened();
        auto r = session.decapsulate(in.datagram(i), plain);
        if (r.action == velk_wireguard::Action::error) continue;
        std::memcpy(&client.emplace(), in.source(i), sizeof(sockaddr_in));
        while (r.action == velk_wireguard::Action::write_to_network && !out.full()) {
          out.push_copy(r.packet);
          r = session.decapsulate({}, plain);
        }
        deliver(r);
      }
      deliver_opened();
      write_joined();
      flush();
    }
  }
  return 0;
}
