// One descriptor for several: it reports what is readable now, as long as it
// stays unread, and the alarm turns readable at its time and no sooner.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "util/readiness.hpp"

namespace velk_lib::readiness {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe. put adds one byte and take removes one, so a single take after a
// single put leaves the read end unreadable again.
struct Pipe {
  int fds[2] = {-1, -1};
  // EXPECT, not ASSERT, because ASSERT returns from the function and a constructor does not allow
  // that.
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void take() {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
  }
};

// With 0ms this asks for the state of the moment; a longer time is only an upper limit, as poll
// returns once the descriptor is readable.
bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

TEST(ReadinessSet, ReportsWhatIsUnreadAndWakesItsOwnDescriptor) {
  auto set = Set::create();
  ASSERT_TRUE(set) << set.error();
  Pipe a, b;
  // The second argument is the bit that ready() reports for this descriptor: with 1 and 4 both
  // readable the result is 5. add returns an error value, so false means success.
  ASSERT_FALSE(set->add(a.fds[0], 1));
  ASSERT_FALSE(set->add(b.fds[0], 4));
  EXPECT_EQ(set->ready(), 0u);
  EXPECT_FALSE(readable(set->fd(), 0ms));

  a.put();
  EXPECT_TRUE(readable(set->fd(), 1000ms));
  EXPECT_EQ(set->ready(), 1u);
  EXPECT_EQ(set->ready(), 1u) << "asking does not consume";
  b.put();
  EXPECT_EQ(set->ready(), 5u);
  a.take();
  EXPECT_EQ(set->ready(), 4u);
  b.take();
  EXPECT_EQ(set->ready(), 0u);
  EXPECT_FALSE(readable(set->fd(), 0ms));

  EXPECT_TRUE(set->add(-1, 2)) << "a bad descriptor is refused";
}

TEST(ReadinessAlarm, ReadableFromItsTimeUntilSetAgain) {
  auto alarm = Alarm::create();
  ASSERT_TRUE(alarm) << alarm.error();
  EXPECT_FALSE(readable(alarm->fd(), 0ms)) << "a new alarm is not set";

  const auto now = std::chrono::steady_clock::now();
  ASSERT_FALSE(alarm->set(now - 1s));
  EXPECT_TRUE(readable(alarm->fd(), 1000ms)) << "a time past is due at once";
  EXPECT_TRUE(readable(alarm->fd(), 0ms)) << "and stays due";

  ASSERT_FALSE(alarm->set(std::chrono::steady_clock::now() + 150ms));
  EXPECT_FALSE(readable(alarm->fd(), 50ms)) << "setting again clears it";
  EXPECT_TRUE(readable(alarm->fd(), 2000ms));
  // `now` was read before the alarm was set, so the alarm's own time is no earlier than now +
  // 150ms.
  EXPECT_GE(std::chrono::steady_clock::now(), now + 150ms) << "never early";

  ASSERT_FALSE(alarm->set(std::chrono::steady_clock::time_point{}));
  EXPECT_TRUE(readable(alarm->fd(), 1000ms)) << "the clock's epoch is a time past, not unset";
}

} // namespace
} // namespace velk_lib::readiness
