/*
 * Gathers seal and open jobs that point into the caller's buffers, then works them off in place.
 * Adding and clearing change the job list and key table, while a run only reads the keys and
 * writes each job's own bytes and result. The buffers must stay valid until the run ends, and
 * nothing may be added during it.
 */
#include "wireguard/aead_batch.hpp"

#include "wireguard/messages.hpp"

namespace velk_wireguard {

AeadBatch::AeadBatch(std::size_t capacity) { jobs_.reserve(capacity); }

AeadBatch::~AeadBatch() { clear(); }

void AeadBatch::clear() {
  for (std::size_t k = 0; k < key_count_; ++k) keys_[k].clear();
  key_count_ = 0;
  // The vector keeps its capacity, so the batch can be refilled without allocating.
  jobs_.clear();
  bytes_ = 0;
}

// Equal keys share a slot; a seventh distinct key gets none until clear().
std::optional<std::uint8_t> AeadBatch::key_slot(const Key& key) {
  for (std::size_t k = 0; k < key_count_; ++k)
    if (keys_[k] == key) return static_cast<std::uint8_t>(k);
  if (key_count_ == k_keys) return std::nullopt;
  keys_[key_count_] = key;
  return static_cast<std::uint8_t>(key_count_++);
}

bool AeadBatch::add_seal(const Key& key, std::uint64_t counter, std::span<std::uint8_t> body,
                         std::size_t plain_len) {
  if (full()) return false;
  auto slot = key_slot(key);
  if (!slot) return false;
  jobs_.push_back({body, plain_len, counter, *slot, true, false});
  bytes_ += body.size();
  return true;
}

bool AeadBatch::add_open(const Key& key, std::uint64_t counter, std::span<std::uint8_t> datagram) {
  if (full()) return false;
  auto slot = key_slot(key);
  if (!slot) return false;
  jobs_.push_back({datagram, 0, counter, *slot, false, false});
  bytes_ += datagram.size();
  return true;
}

void AeadBatch::run_one(Job& job) const {
  const Key& key = keys_[job.key];
  if (job.seal) {
    aead_seal(job.bytes, key, job.counter, job.bytes.first(job.plain_len), {});
    job.ok = true;
    return;
  }
  // In place: the plaintext lands where the ciphertext was, behind the header.
  auto sealed = job.bytes.subspan(wire::DATA_PAYLOAD);
  job.ok = aead_open(sealed.first(sealed.size() - AEAD_TAG_LEN), key, job.counter, sealed, {});
}

void AeadBatch::run(velk_lib::workers::Workers* workers) {
  // With jobs of 1500 bytes, 16 (24000) stay on this thread and 17 (25500) reach the limit of
  // 24576.
  if (workers && workers->threads() > 0 && bytes_ >= k_parallel_bytes) {
    workers->run(jobs_.size(), [this](std::size_t i) { run_one(jobs_[i]); });
    return;
  }
  for (auto& job : jobs_) run_one(job);
}

} // namespace velk_wireguard
