/*
 * Moves many UDP datagrams per system call in both directions. A SendBatch is filled through
 * slot() and commit(), or push_copy(), then drained by send(), which can be called again after a
 * full socket buffer because next_ and next_offset_ remember where it stopped; clear() readies it
 * for the next filling. A RecvBatch gives each message a fixed slot, and receive() cuts the
 * messages into pieces that datagram() and source() look up by index. Both group or cut datagrams
 * by one segment size, of which only the last in a run may fall short.
 */
#include "util/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velk_lib::udp_batch {

namespace {

// One UDP_SEGMENT send may carry what fits in one IP datagram.
constexpr std::size_t k_max_segmented_bytes = 65000;
constexpr std::size_t k_messages_per_call = 64;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Errors that mean "no segmentation offload here" rather than a bad datagram.
bool offload_refused(int error) {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

} // namespace

SendBatch::SendBatch(std::size_t slot_size, std::size_t capacity)
    : slot_size_(slot_size), capacity_(capacity), bytes_(slot_size * capacity) {
  lengths_.reserve(capacity);
}

// Needs a batch that is not full and earlier commits of at most slot_size bytes each; then used_
// leaves at least one whole slot free.
std::span<std::uint8_t> SendBatch::slot() { return std::span(bytes_).subspan(used_, slot_size_); }

void SendBatch::commit(std::size_t length) {
  lengths_.push_back(length);
  used_ += length;
}

void SendBatch::push_copy(std::span<const std::uint8_t> datagram) {
  auto room = slot();
  // A datagram longer than a slot is cut to the slot's size.
  const std::size_t n = std::min(datagram.size(), room.size());
  std::memcpy(room.data(), datagram.data(), n);
  commit(n);
}

// gso_ is left alone, so a refusal of offload outlasts the batch that met it.
void SendBatch::clear() {
  lengths_.clear();
  used_ = next_ = next_offset_ = 0;
}

std::error_code SendBatch::send(int fd, const sockaddr* to, socklen_t to_len) {
  std::array<mmsghdr, k_messages_per_call> msgs{};
  std::array<iovec, k_messages_per_call> iov{};
  std::array<std::size_t, k_messages_per_call> datagrams{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, k_messages_per_call>
      control{};

  while (next_ < lengths_.size()) {
    // Messages from next_ on: runs of equal-sized datagrams (the last of a
    // run may be shorter) as one segmented message each.
    std::size_t count = 0, i = next_, offset = next_offset_;
    while (i < lengths_.size() && count < k_messages_per_call) {
      const std::size_t segment = lengths_[i];
      std::size_t n = 1, total = segment;
      // Lengths 1200, 1200, 500, 1200 give a first message of three datagrams and 2900 bytes, then
      // a second of one. The run has to end at the 500 because the kernel cuts at every 1200 bytes
      // and would misplace the boundaries of anything after it.
      while (gso_ && i + n < lengths_.size() && n < k_max_segments && lengths_[i + n] <= segment &&
             total + lengths_[i + n] <= k_max_segmented_bytes) {
        const bool shorter = lengths_[i + n] < segment;
        total += lengths_[i + n];
        ++n;
        if (shorter) break;
      }
      auto& msg = msgs[count].msg_hdr;
      msg = {};
      iov[count] = {bytes_.data() + offset, total};
      msg.msg_iov = &iov[count];
      msg.msg_iovlen = 1;
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = to_len;
      // A lone datagram carries no control message, so it goes out as an ordinary send.
      if (n > 1) {
        msg.msg_control = control[count].data();
        msg.msg_controllen = control[count].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      }
      datagrams[count] = n;
      ++count;
      i += n;
      offset += total;
    }

    // The kernel may take fewer messages than offered, and it reports an error only when the first
    // one fails. The error branch therefore concerns the message at next_ alone.
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    std::size_t skip = 0; // messages to pass over
    if (sent > 0) {
      skip = static_cast<std::size_t>(sent);
    } else {
      const int error = errno;
      if (error == EINTR) continue;
      if (would_block(error)) return last_error();
      if (gso_ && datagrams[0] > 1 && offload_refused(error)) {
        // Nothing has advanced, so the next pass regroups the same datagrams one per message and
        // none is lost.
        gso_ = false;
        continue;
      }
      skip = 1; // refused for its own sake: dropped
    }
    // Both positions must move together: after one message of 1200, 1200 and 500 bytes, next_
    // grows by 3 and next_offset_ by 2900.
    for (std::size_t m = 0; m < skip; ++m) {
      for (std::size_t d = 0; d < datagrams[m]; ++d) next_offset_ += lengths_[next_ + d];
      next_ += datagrams[m];
    }
  }
  return {};
}

RecvBatch::RecvBatch(std::size_t slot_size, std::size_t capacity) { allocate(slot_size, capacity); }

void RecvBatch::allocate(std::size_t slot_size, std::size_t capacity) {
  slot_size_ = slot_size;
  bytes_.assign(slot_size * capacity, 0);
  bytes_.shrink_to_fit();
  iov_.assign(capacity, {});
  names_.assign(capacity, {});
  msgs_.assign(capacity, {});
  control_.assign(capacity, {});
  // These pointers lead into bytes_, so they have to be rebuilt whenever that buffer is
  // reallocated.
  for (std::size_t i = 0; i < capacity; ++i) iov_[i] = {bytes_.data() + i * slot_size, slot_size};
  pieces_.clear();
  pieces_.reserve(gro_ ? capacity * k_max_segments : capacity);
}

bool RecvBatch::enable_receive_offload(int fd, std::size_t messages) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) return false;
  gro_ = true;
  // Replaces the buffers, which ends every span and source pointer handed out before and forgets
  // the datagrams already received.
  allocate(k_max_offload_message, messages);
  return true;
}

std::error_code RecvBatch::receive(int fd, std::size_t& count) {
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    auto& msg = msgs_[i].msg_hdr;
    // The kernel overwrites the name and control lengths with what it filled in, so each call has
    // to restore the full sizes.
    msg = {};
    msg.msg_iov = &iov_[i];
    msg.msg_iovlen = 1;
    msg.msg_name = &names_[i];
    msg.msg_namelen = sizeof(sockaddr_storage);
    if (gro_) {
      msg.msg_control = control_[i].data();
      msg.msg_controllen = control_[i].size();
    }
    msgs_[i].msg_len = 0;
  }
  for (;;) {
    const int got = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      // A message received with UDP_GRO says the size of its datagrams (the
      // last may be shorter); any other message is one datagram.
      pieces_.clear();
      for (std::size_t m = 0; m < static_cast<std::size_t>(got); ++m) {
        const std::size_t length = msgs_[m].msg_len;
        std::size_t segment = length;
        if (gro_)
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs_[m].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs_[m].msg_hdr, cm))
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int size = 0;
              std::memcpy(&size, CMSG_DATA(cm), sizeof size);
              if (size > 0) segment = static_cast<std::size_t>(size);
            }
        const std::size_t start = m * slot_size_;
        // An empty datagram would never enter the loop below, yet it still counts and has a
        // source.
        if (length == 0) pieces_.push_back({start, 0, m});
        // A length of 2900 with a segment of 1200 gives pieces at 0, 1200 and 2400, the last of
        // 500 bytes, all sharing message m and so its source.
        for (std::size_t at = 0; at < length; at += segment)
          pieces_.push_back({start + at, std::min(segment, length - at), m});
      }
      count = pieces_.size();
      return {};
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) { // cannot happen with a count above 0; treat as nothing queued
      count = 0;
      return std::make_error_code(std::errc::operation_would_block);
    }
    // count keeps the caller's old value here, so it means something only after success or the
    // empty case above.
    return last_error();
  }
}

// i must be below the count from the last receive(). The span points into the shared buffer, and
// the next receive() overwrites it.
std::span<std::uint8_t> RecvBatch::datagram(std::size_t i) {
  return std::span(bytes_).subspan(pieces_[i].offset, pieces_[i].length);
}

} // namespace velk_lib::udp_batch
