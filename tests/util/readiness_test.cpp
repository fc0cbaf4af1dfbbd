// One descriptor for several: it reports what is readable now, as long as it
// stays unread, and the alarm turns readable at its time and no sooner; a
// gate passes one report, only once armed.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/readiness.hpp"

namespace velk_lib::readiness {
namespace {

using namespace std::chrono_literals;

// Each put adds one unread byte and each take removes one, so fds[0] is readable while puts
// outnumber takes. The tests steer readiness by that count alone.
struct Pipe {
  int fds[2] = {-1, -1};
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

// A timeout (0) and a poll error (-1) both come out as false. With 0ms it looks at the present
// state without waiting; a longer limit only bounds the wait, since poll returns as soon as the
// descriptor is ready.
bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

TEST(ReadinessSet, ReportsWhatIsUnreadAndWakesItsOwnDescriptor) {
  auto set = Set::create();
  ASSERT_TRUE(set) << set.error();
  Pipe a, b;
  // add yields something that tests true on failure, so ASSERT_FALSE means it was accepted. The
  // second argument is the bit that ready() reports for this descriptor: with 1 and 4 both unread
  // the result is 5, and draining the first leaves 4.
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
  // The deadline was counted from a later clock reading than `now`, so `now` + 150ms is a lower
  // bound that holds however slowly the lines between ran.
  EXPECT_GE(std::chrono::steady_clock::now(), now + 150ms) << "never early";

  ASSERT_FALSE(alarm->set(std::chrono::steady_clock::time_point{}));
  EXPECT_TRUE(readable(alarm->fd(), 1000ms)) << "the clock's epoch is a time past, not unset";
}

TEST(ReadinessSet, WaitsUpToItsTimeoutForOneToTurnReady) {
  auto set = Set::create();
  ASSERT_TRUE(set) << set.error();
  Pipe a;
  ASSERT_FALSE(set->add(a.fds[0], 2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set->wait(30ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 30ms);

  // The byte arrives while wait is already blocking, so the result 2 shows it being woken, not
  // finding the descriptor ready on entry. The join must come before the thread object and the
  // pipe go out of scope.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    a.put();
  });
  EXPECT_EQ(set->wait(5000ms), 2u);
  later.join();
  EXPECT_EQ(set->wait(5000ms), 2u) << "at once while it stays unread";
}

// What watches the gate hears nothing while it is shut, however often the
// descriptor behind it turns ready: a gate made on a descriptor that is
// ready already (a pipe's writing end has room) starts shut too.
TEST(ReadinessGate, PassesOneReportOnlyOnceArmed) {
  Pipe p;
  auto room = Gate::create(p.fds[1], Gate::Ready::write);
  ASSERT_TRUE(room) << room.error();
  EXPECT_FALSE(readable(room->fd(), 0ms)) << "made shut on a descriptor ready already";
  p.put();
  p.take();
  EXPECT_FALSE(readable(room->fd(), 0ms)) << "still shut after the descriptor changed";
  ASSERT_FALSE(room->arm());
  EXPECT_TRUE(readable(room->fd(), 1000ms)) << "armed while ready: at once";

  auto data = Gate::create(p.fds[0], Gate::Ready::read);
  ASSERT_TRUE(data) << data.error();
  ASSERT_FALSE(data->arm());
  EXPECT_FALSE(readable(data->fd(), 0ms)) << "armed, nothing to read yet";
  p.put();
  EXPECT_TRUE(readable(data->fd(), 1000ms));
  // This takes the gate's report, not the pipe's byte. That byte stays unread, so after the next
  // put the pipe holds two, which is why p.take() runs twice before the last arming finds nothing
  // to read.
  data->take();
  EXPECT_FALSE(readable(data->fd(), 0ms)) << "taken: shut";
  p.put();
  EXPECT_FALSE(readable(data->fd(), 0ms)) << "one report per arming";
  ASSERT_FALSE(data->arm());
  EXPECT_TRUE(readable(data->fd(), 1000ms)) << "armed again while unread: at once";
  data->take();
  p.take();
  p.take();
  ASSERT_FALSE(data->arm());
  EXPECT_FALSE(readable(data->fd(), 0ms));
}

} // namespace
} // namespace velk_lib::readiness
