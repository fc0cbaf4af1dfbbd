// The worker pool: every job of every batch runs once, whatever the number
// of threads and however quickly batches follow each other, and the pool's
// threads are gone when it is.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/workers.hpp"

namespace velk_lib::workers {
namespace {

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

TEST(Workers, EveryJobRunsOnceInEveryBatch) {
  struct Case {
    std::size_t threads, count, batches;
  };
  for (const Case c : {Case{0, 64, 10}, Case{1, 64, 500}, Case{3, 1, 100}, Case{3, 2, 2000},
                       Case{3, 64, 3000}, Case{3, 70000, 3}, Case{3, 0, 10}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.count << " jobs");
    Workers pool(c.threads);
    std::vector<std::atomic<std::uint32_t>> runs(c.count);
    for (std::size_t batch = 1; batch <= c.batches; ++batch) {
      pool.run(c.count, [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); });
      // run() returns only once every job of the batch has finished.
      for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), batch) << "job " << i;
    }
  }
}

TEST(Workers, JobsRunOnSeveralThreadsAndTheThreadsEndWithThePool) {
  // A sanitizer's runtime starts a thread of its own with the first thread
  // of the program: a first pool comes and goes before counting.
  { Workers warm_up(1); }
  const std::size_t before = threads_of_this_process();
  {
    Workers pool(3);
    EXPECT_EQ(threads_of_this_process(), before + 3);
    // Jobs long enough that the caller alone cannot take them all.
    std::vector<std::thread::id> ran_on(32);
    pool.run(ran_on.size(), [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ran_on[i] = std::this_thread::get_id();
    });
    std::sort(ran_on.begin(), ran_on.end());
    EXPECT_GT(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin(), 1);
    // A pool that slept between batches wakes for the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> done = 0;
    pool.run(8, [&](std::size_t) { ++done; });
    EXPECT_EQ(done.load(), 8);
  }
  EXPECT_EQ(threads_of_this_process(), before);
}

} // namespace
} // namespace velk_lib::workers
