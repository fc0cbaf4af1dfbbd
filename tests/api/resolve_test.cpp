// Address selection against several fake backends, with a real store on a
// private bus (the fallback key file stands in for the keyring).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "api/resolve.hpp"
#include "fake_backend.hpp"
#include "secure_store/store.hpp"

namespace api = velk_lib::api;
namespace ss = velk_lib::secure_store;
using velk_test::FakeBackend;
using velk_test::Reply;
using velk_test::run;
using namespace std::chrono_literals;

namespace {

// Runs address selection against loopback servers and checks which base address ends up stored
// under "temp-base-url", or which error comes back. Each test starts its servers, drives
// api::resolve_base_url or api::probe to completion on the test thread, then reads the store and
// the requests the servers recorded. Writing to the store needs a master key, so SetUp drops the
// old one and accepts the file fallback before the body runs.
class Resolve : public ::testing::Test {
protected:
  void SetUp() override {
    const char* mode = std::getenv("VELK_TEST_SESSION");
    // getenv gives null for an unset variable, so the pointer is tested before a std::string is
    // built from it. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(mode && std::string(mode) == "bare")
        << "run through tests/secure_store/with_session_bus.sh bare";
    ss::clear_master_key();
    ASSERT_TRUE(ss::accept_file_fallback());
  }
  void TearDown() override { ss::clear_master_key(); }

  // Each address is bound and closed again before the next, so a probe of it is refused at once
  // instead of running into its limit.
  static std::vector<std::string> dead(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(velk_test::dead_base());
    return v;
  }
  // Short limits so a stalled head costs a fraction of a second.
  const api::ProbeLimits limits{600ms, 300ms};
};

// With no table entry the fake server echoes device_id, which is what makes a probe pass. One
// request at the primary and none at the fallback show that no race was started.
TEST_F(Resolve, PrimaryThatEchoesTheNonceWinsAlone) {
  FakeBackend primary, fallback;
  auto r = run(api::resolve_base_url({primary.base(), {fallback.base()}}, limits));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ss::get_str("temp-base-url"), primary.base());
  EXPECT_EQ(api::current_base_url(), primary.base());
  ASSERT_EQ(primary.requests().size(), 1u);
  EXPECT_TRUE(fallback.requests().empty());
  // requests() returns a copy of the list, so the entry is copied out; a reference into that
  // temporary would dangle.
  const auto probe = primary.requests()[0];
  EXPECT_EQ(probe.method, "GET");
  // The whole target must match: a 13-digit nocache value, then a version 4 UUID, whose third
  // group starts with 4 and fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      probe.target,
      std::regex("/ping\\.php\\?nocache=[0-9]{13}&device_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                 "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << probe.target;
}

TEST_F(Resolve, StoredAddressIsTheCandidate) {
  FakeBackend primary, stored;
  ASSERT_TRUE(ss::write_store({{"temp-base-url", stored.base()}, {"other", 1}}));
  ASSERT_TRUE(run(api::resolve_base_url({primary.base(), {}}, limits)));
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_EQ(stored.requests().size(), 1u);
  // Comparing the whole store shows that the run also left the unrelated key "other" alone.
  EXPECT_EQ(ss::read_store(), (nlohmann::json{{"temp-base-url", stored.base()}, {"other", 1}}));
}

TEST_F(Resolve, CaptivePortalFailsAndTheRaceDecides) {
  FakeBackend portal, good;
  portal.on("/ping.php", Reply{200, "<html>Sign in to the hotel network</html>", "text/html"});
  auto fallbacks = dead(18);
  // Seven dead addresses stay ahead of the good one and eleven behind it, 19 fallbacks in all.
  fallbacks.insert(fallbacks.begin() + 7, good.base());
  auto r = run(api::resolve_base_url({portal.base(), fallbacks}, limits));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ss::get_str("temp-base-url"), good.base());
  // Both probes of the run carry the same nonce.
  EXPECT_EQ(portal.requests()[0].target.substr(portal.requests()[0].target.find("device_id")),
            good.requests()[0].target.substr(good.requests()[0].target.find("device_id")));
}

TEST_F(Resolve, StalledHeadFailsAtItsLimit) {
  FakeBackend stalled, good;
  stalled.on("/ping.php", Reply{200, "never in time", "text/plain", 5s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(api::probe(stalled.base(), "n", 500ms)));
  auto spent = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 20 ms of tolerance under the 500 ms limit; the upper one is far below
  // the 5 s stall.
  EXPECT_GE(spent, 480ms);
  EXPECT_LT(spent, 2s);

  // A body that breaks off fails the probe even when it holds the nonce.
  velk_test::RawServer broken_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", 200ms);
  // Content-Length promises 10 bytes, but the server closes after the 2 bytes "ok".
  EXPECT_FALSE(run(api::probe(broken_body.base(), "ok", 300ms)));

  // A stored fallback that fails as the candidate is tried again in the race.
  ASSERT_TRUE(ss::write_store({{"temp-base-url", good.base()}}));
  // The 800 ms delay overruns the candidate's 600 ms limit but fits the race's 1500 ms. The entry
  // replaces the default echo, so its body has to ask for the nonce itself.
  good.on("/ping.php", Reply{200, "ok {nonce}", "text/plain", 800ms});
  auto r = run(api::resolve_base_url({stalled.base(), {stalled.base(), good.base()}}, {600ms, 1500ms}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ss::get_str("temp-base-url"), good.base());
}

TEST_F(Resolve, HeadLimitDoesNotCoverTheBody) {
  // The head at once, the body with the nonce 700 ms later: passes a 300 ms limit.
  velk_test::RawServer late_body("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 700ms, "nonce");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(api::probe(late_body.base(), "nonce", 300ms)));
  // Passing on the head alone would finish almost at once; 650 ms allows some slack under the 700
  // ms hold.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);
}

TEST_F(Resolve, TwoWinnersStoreExactlyOne) {
  FakeBackend a, b;
  auto fallbacks = dead(17);
  fallbacks.push_back(a.base());
  fallbacks.push_back(b.base());
  ASSERT_TRUE(run(api::resolve_base_url({velk_test::dead_base(), fallbacks}, limits)));
  auto stored = ss::get_str("temp-base-url");
  ASSERT_TRUE(stored);
  // Timing decides which of the two wins, so either address is accepted, but it must be stored
  // whole.
  EXPECT_TRUE(*stored == a.base() || *stored == b.base()) << *stored;
}

TEST_F(Resolve, WinnerStopsTheOtherProbes) {
  FakeBackend fast, slow;
  slow.on("/ping.php", Reply{200, "late", "text/plain", 5s});
  auto start = std::chrono::steady_clock::now();
  // The slow server stalls for 5 s and the race limit is 3 s, so finishing within 2 s is possible
  // only if the fast answer ends the race.
  ASSERT_TRUE(run(api::resolve_base_url({velk_test::dead_base(), {slow.base(), fast.base()}}, {600ms, 3s})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the race must not wait for the stalled probe";
  EXPECT_EQ(ss::get_str("temp-base-url"), fast.base());
}

TEST_F(Resolve, AllDownStoresNothing) {
  ASSERT_TRUE(ss::write_store({{"temp-base-url", velk_test::dead_base()}}));
  auto before = ss::read_store();
  FakeBackend portal;
  portal.on("/ping.php", Reply{200, "no nonce here"});
  auto fallbacks = dead(18);
  // The portal is both primary and last fallback. Its single request therefore comes from the
  // race; a second would mean the primary had been probed first.
  fallbacks.push_back(portal.base());
  auto r = run(api::resolve_base_url({portal.base(), fallbacks}, limits));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No reachable endpoint. Check your internet connection.");
  EXPECT_EQ(ss::read_store(), before);
  EXPECT_TRUE(portal.requests().size() == 1u)
      << "the primary is not the candidate while an address is stored";
}

// A race that cannot start all its threads (here: too little address space
// for their stacks) goes on with those it has, instead of ending the program.
TEST_F(Resolve, ThreadsThatCannotStartCountAsFailedProbes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under a limit of address space";
#endif
  FakeBackend good;
  auto fallbacks = dead(18);
  fallbacks.insert(fallbacks.begin(), good.base());
  // The address space limit cannot be raised again without privilege, so it is set in a child.
  // fork copies only the calling thread, so the server keeps answering from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::mallopt(M_ARENA_MAX, 1); // no per-thread arenas to eat the space
    long size_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The line reads like "VmSize:   123456 kB"; stol skips the blanks after the label and stops
      // at the unit.
      if (line.starts_with("VmSize:")) size_kib = std::stol(line.substr(7));
    }
    // Room for the blocking call's thread and one probe's, not for nineteen.
    const rlim_t room = static_cast<rlim_t>(size_kib) * 1024 + 20 * 1024 * 1024;
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    // The child reports through its exit code. It leaves by _exit, because the server's destructor
    // would join a thread that does not exist in the child.
    auto r = run(api::resolve_base_url({velk_test::dead_base(), fallbacks}, limits));
    ::_exit(r && ss::get_str("temp-base-url") == good.base() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A std::system_error from a failed thread start, left uncaught, would abort the child and show
  // up here as a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the race ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The primary answers correctly, so the only thing left to fail is the write, and the store's
// error must reach the caller.
TEST_F(Resolve, WithoutStoreKeyTheWinnerCannotBeWritten) {
  ss::clear_master_key();
  FakeBackend primary;
  auto r = run(api::resolve_base_url({primary.base(), {}}, limits));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "secure store not initialized");
}

} // namespace
