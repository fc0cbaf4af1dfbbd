/*
 * Runs a batch of numbered jobs on the calling thread and a fixed set of helper threads. run_jobs
 * stores the job fields first and the packed ticket last; take_one claims a number by
 * compare-and-swap on that ticket, runs the job and counts it in done_. The caller claims jobs
 * too, then spins until done_ reaches the batch size, so the job's context only has to live until
 * run_jobs returns.
 */
#include "util/workers.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace velk_lib::workers {

namespace {

// The ticket's count field has 16 bits, so a larger count is cut into batches: 70000 jobs run as
// 65535 and then 4465.
constexpr std::uint64_t k_max_count = 0xffff;
// How long a thread keeps looking for the next batch before it sleeps: a
// little more than the gap between batches under load, so a busy tunnel
// does not pay a futex wake per batch, while an idle one sleeps at once.
constexpr auto k_spin = std::chrono::microseconds(50);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::uint32_t count_of(std::uint64_t ticket) { return static_cast<std::uint32_t>((ticket >> 16) & 0xffff); }
std::uint32_t next_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket & 0xffff); }

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
            0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

} // namespace

Workers::Workers(std::size_t threads) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Workers::~Workers() {
  stopping_.store(true);
  // A helper about to sleep compares wake_ with the value it read earlier; this change makes that
  // wait return at once, so the join cannot hang.
  wake_.fetch_add(1);
  futex_wake_all(wake_);
  for (auto& thread : threads_) thread.join();
}

std::size_t Workers::useful_threads(std::size_t wanted) {
  const std::size_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the number is unknown, which counts like a single core. With
  // 8 cores, 3 wanted gives 3 and 16 wanted gives 7.
  return cores > 1 ? std::min(wanted, cores - 1) : 0;
}

bool Workers::has_work() const {
  const std::uint64_t t = ticket_.load(std::memory_order_acquire);
  return next_of(t) < count_of(t);
}

bool Workers::take_one() {
  std::uint64_t t = ticket_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t next = next_of(t);
    if (next >= count_of(t)) return false;
    // Adding 1 advances only the next field. A ticket from an earlier batch fails here because its
    // generation differs, and t is then reloaded.
    if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // The claim holds a job of an unfinished batch, so the caller has not
      // moved on: the job and its context are still this batch's.
      job_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed),
                                           base_.load(std::memory_order_relaxed) + next);
      // Pairs with the acquire load in run_jobs, so the caller sees what the jobs wrote.
      done_.fetch_add(1, std::memory_order_release);
      return true;
    }
  }
}

void Workers::run_jobs(std::size_t count, Job job, void* context) {
  for (std::size_t base = 0; base < count; base += k_max_count) {
    const std::size_t n = std::min<std::size_t>(k_max_count, count - base);
    if (threads_.empty() || n == 1) {
      for (std::size_t i = 0; i < n; ++i) job(context, base + i);
      continue;
    }
    job_.store(job, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    base_.store(base, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t gen = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    // Generation 1 with 3 jobs gives 0x100030000. The release makes the four stores above visible
    // to whoever claims from this ticket.
    ticket_.store(gen << 32 | std::uint64_t(n) << 16, std::memory_order_release);
    wake_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(wake_);
    while (take_one()) {
    }
    while (done_.load(std::memory_order_acquire) < n) pause();
  }
}

void Workers::work() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (take_one()) continue;
    const auto until = std::chrono::steady_clock::now() + k_spin;
    bool found = false;
    for (unsigned spins = 0; !found; ++spins) {
      pause();
      found = has_work() || stopping_.load(std::memory_order_relaxed);
      if (!found && spins % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    if (found) continue;
    // Read before the last has_work check: a batch published after that check changes wake_, and
    // the futex then refuses to sleep.
    const std::uint32_t seen = wake_.load();
    sleepers_.fetch_add(1);
    if (!has_work() && !stopping_.load()) futex_wait(wake_, seen);
    sleepers_.fetch_sub(1);
  }
}

} // namespace velk_lib::workers
