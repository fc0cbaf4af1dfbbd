// Many UDP datagrams per system call.
//
//   SendBatch  datagrams packed back to back in one buffer and sent with one
//              sendmmsg; runs of equal-sized datagrams go as one UDP_SEGMENT
//              message each, so the kernel walks its stack once per run
//              instead of once per datagram. Where the kernel or the route
//              refuses segmentation offload, plain datagrams from then on.
//   RecvBatch  up to its capacity of datagrams with one recvmmsg, each with
//              its source. With receive offload (UDP_GRO) on, one message
//              may carry a run of datagrams of one size, which the kernel
//              then neither cuts apart nor queues one by one; the batch
//              hands them out one by one all the same.
//
// Both keep their buffers for their whole life: nothing is allocated per
// datagram.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace velk_lib::udp_batch {

// The kernel's limit of segments in one UDP_SEGMENT send (and in one
// message received with UDP_GRO).
inline constexpr std::size_t k_max_segments = 64;
// The most one message received with UDP_GRO can hold.
inline constexpr std::size_t k_max_offload_message = 65535;

class SendBatch {
public:
  // slot_size: the most one datagram can need; capacity: datagrams per batch.
  SendBatch(std::size_t slot_size, std::size_t capacity);

  // Room for the next datagram, at the packed end. Write it from the start
  // of the span, then commit its length.
  std::span<std::uint8_t> slot();
  void commit(std::size_t length);
  void push_copy(std::span<const std::uint8_t> datagram);

  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  bool full() const { return lengths_.size() == capacity_; }
  std::size_t length(std::size_t i) const { return lengths_[i]; }
  // Datagrams not sent yet.
  bool pending() const { return next_ < lengths_.size(); }
  void clear();

  // Sends what is pending to one destination. Returns no error once all went
  // (a datagram the kernel refuses for another reason than a full buffer is
  // dropped); would_block with the rest still pending when the socket buffer
  // is full: wait until it is writable and call again.
  std::error_code send(int fd, const sockaddr* to, socklen_t to_len);

  bool segmentation_offload() const { return gso_; }
  void disable_segmentation_offload() { gso_ = false; }

private:
  std::size_t slot_size_, capacity_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> lengths_;
  std::size_t used_ = 0; // bytes packed so far
  std::size_t next_ = 0; // first datagram not sent
  std::size_t next_offset_ = 0;
  bool gso_ = true;
};

class RecvBatch {
public:
  RecvBatch(std::size_t slot_size, std::size_t capacity);

  // Asks the kernel for UDP_GRO on fd and makes room for `messages`
  // messages of k_max_offload_message bytes (a shorter slot would truncate
  // them). False, and nothing changed, where the kernel refuses it.
  bool enable_receive_offload(int fd, std::size_t messages);
  bool receive_offload() const { return gro_; }

  // Receives what is queued, up to the capacity, without waiting. Returns the
  // count of datagrams (at least 1), or an error; would_block when nothing is
  // queued.
  std::error_code receive(int fd, std::size_t& count);

  std::span<std::uint8_t> datagram(std::size_t i);
  const sockaddr* source(std::size_t i) const {
    return reinterpret_cast<const sockaddr*>(&names_[pieces_[i].message]);
  }
  socklen_t source_length(std::size_t i) const { return msgs_[pieces_[i].message].msg_hdr.msg_namelen; }

private:
  struct Piece {
    std::size_t offset, length, message;
  };
  static constexpr std::size_t k_control = 32; // room for one UDP_GRO control message

  void allocate(std::size_t slot_size, std::size_t capacity);

  std::size_t slot_size_ = 0;
  bool gro_ = false;
  std::vector<std::uint8_t> bytes_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<mmsghdr> msgs_;
  std::vector<std::array<char, k_control>> control_;
  std::vector<Piece> pieces_;
};

} // namespace velk_lib::udp_batch
