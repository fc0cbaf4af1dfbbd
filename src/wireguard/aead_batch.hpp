// The AEAD work of many transport packets of one session, done apart from
// the session and, for a batch large enough to pay, across several cores.
//
//   AeadBatch batch(64);
//   s.encapsulate_deferred(packet, slot, batch)   // under the session lock:
//   ...                                           // header, counter, padding
//   batch.run(&workers)                           // no lock: every seal
//   ...send the slots in order...
//
//   s.decapsulate_deferred(datagram, batch)       // under the lock: index,
//   batch.run(&workers)                           // age, counter; no lock:
//   s.complete_deferred(batch, j) for j in order  // open in place; under the
//                                                 // lock: replay window, keys
//
// The session's ordered work (who gets which counter, what the replay
// window accepts, when keys rotate) stays on the caller's thread in slot
// order; only the independent sealing and opening runs in parallel, each
// into its own fixed slot, so packets keep their order by slot, never by
// which core finished first. The batch holds a copy of each key it uses
// (wiped on clear), so a key pair rotating in the session meanwhile changes
// nothing for the packets already handed out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/workers.hpp"
#include "wireguard/crypto.hpp"

namespace velk_wireguard {

class AeadBatch {
public:
  // Below this many bytes of work a batch runs on the calling thread: waking
  // other cores costs more than it saves, and a lone packet (a ping) must not
  // wait for them.
  static constexpr std::size_t k_parallel_bytes = 24 * 1024;

  explicit AeadBatch(std::size_t capacity);
  ~AeadBatch();
  AeadBatch(const AeadBatch&) = delete;
  AeadBatch& operator=(const AeadBatch&) = delete;

  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }
  bool full() const { return jobs_.size() == jobs_.capacity(); }

  // Seals or opens every job added since the last clear, on the calling
  // thread and workers' (none: the calling thread alone).
  void run(velk_lib::workers::Workers* workers);
  // Forgets the jobs and wipes the keys.
  void clear();

  // What the session adds. False when the batch is full or its key table is:
  // the session then does the work at once.
  bool add_seal(const Key& key, std::uint64_t counter, std::span<std::uint8_t> body, std::size_t plain_len);
  bool add_open(const Key& key, std::uint64_t counter, std::span<std::uint8_t> datagram);

  // After run(): the job's datagram, and whether it authenticated.
  std::span<std::uint8_t> datagram(std::size_t job) const { return jobs_[job].bytes; }
  bool opened(std::size_t job) const { return jobs_[job].ok; }

private:
  struct Job {
    std::span<std::uint8_t> bytes; // seal: payload and tag; open: the whole datagram
    std::size_t plain_len = 0;     // seal only
    std::uint64_t counter = 0;
    std::uint8_t key = 0;
    bool seal = false;
    bool ok = false;
  };

  std::optional<std::uint8_t> key_slot(const Key& key);
  void run_one(Job& job) const;

  static constexpr std::size_t k_keys = 6; // three key pairs, both directions
  std::array<Key, k_keys> keys_;
  std::size_t key_count_ = 0;
  std::vector<Job> jobs_;
  std::size_t bytes_ = 0;
};

} // namespace velk_wireguard
