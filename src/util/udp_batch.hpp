// Many UDP datagrams per system call.
//
//   SendBatch  datagrams packed back to back in one buffer and sent with one
//              sendmmsg; runs of equal-sized datagrams go as one UDP_SEGMENT
//              message each, so the kernel walks its stack once per run
//              instead of once per datagram. Where the kernel or the route
//              refuses segmentation offload, plain datagrams from then on.
//   RecvBatch  up to its capacity of datagrams with one recvmmsg, each with
//              its source.
//
// Both keep their buffers for their whole life: nothing is allocated per
// datagram.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace velk_lib::udp_batch {

// The kernel's limit of segments in one UDP_SEGMENT send.
inline constexpr std::size_t k_max_segments = 64;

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

  // Receives what is queued, up to the capacity, without waiting. Returns the
  // count (at least 1), or an error; would_block when nothing is queued.
  std::error_code receive(int fd, std::size_t& count);

  std::span<std::uint8_t> datagram(std::size_t i);
  const sockaddr* source(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&names_[i]); }
  socklen_t source_length(std::size_t i) const { return msgs_[i].msg_hdr.msg_namelen; }

private:
  std::size_t slot_size_;
  std::vector<std::uint8_t> bytes_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<mmsghdr> msgs_;
};

} // namespace velk_lib::udp_batch
