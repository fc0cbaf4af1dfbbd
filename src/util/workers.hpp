// A few threads that share out the independent jobs of one batch with the
// thread that asks, for work too short to hand to the asynchronous runtime
// (a batch of packets to encrypt takes tens of microseconds).
//
//   Workers pool(3);             // three threads besides the caller's
//   pool.run(count, [&](std::size_t i) { ... });   // returns when all ran
//
// Jobs are numbered 0..count-1; which thread runs which job is left to
// chance, so a caller that needs an order keeps it by the number, never by
// when a job ended. The caller's thread takes jobs too, so a pool of 0
// threads runs everything in place. After a batch the threads spin briefly
// for the next (batches under load follow each other closely), then sleep
// on a futex. One caller at a time; the destructor stops and joins the
// threads, so nothing outlives the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace velk_lib::workers {

class Workers {
public:
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t threads() const { return threads_.size(); }

  template <class Fn>
  void run(std::size_t count, Fn&& fn) {
    run_jobs(
        count, [](void* context, std::size_t i) { (*static_cast<std::remove_reference_t<Fn>*>(context))(i); },
        &fn);
  }

  // Threads worth starting on this machine for work that wants at most
  // `wanted` of them: one core is left to the caller.
  static std::size_t useful_threads(std::size_t wanted);

private:
  using Job = void (*)(void*, std::size_t);

  void run_jobs(std::size_t count, Job job, void* context);
  bool take_one(); // runs one job of the current batch; false when none is left
  bool has_work() const;
  void work();

  // gen (32 bits) | count (16) | next job (16): one word, so that a claim
  // can never pair a job number with another batch's count.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<Job> job_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::size_t> base_{0}; // number of the batch's first job in the caller's count
  std::atomic<std::size_t> done_{0};
  std::atomic<std::uint32_t> wake_{0}; // the futex word
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

} // namespace velk_lib::workers
