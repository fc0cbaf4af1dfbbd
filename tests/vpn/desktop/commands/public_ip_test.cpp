// The public-address query against two https echo services: what counts as
// an answer, and when the second service is asked.
#include "support.hpp"
#include "vpn/desktop/public_ip.hpp"

namespace cmd = velk_lib::vpn::commands;
using namespace std::chrono_literals;
using velk_test::Reply;
using velk_test::run;

namespace {

// Rows pair an echo reply with the address taken from it, or nullopt for a reply that gives none.
// Blanks and line ends around the address are stripped, and a 204 is accepted as well as a 200.
// The 45-character IPv6 row with a dotted tail is the longest accepted text here. A zone suffix,
// two addresses or a stray byte after the address turn the whole reply down.
TEST(PublicAddress, WhatCountsAsAnAnswer) {
  const struct {
    long status;
    std::string body;
    std::optional<std::string> address;
  } rows[] = {
      {200, "203.0.113.7\n", "203.0.113.7"},
      {200, " \t2001:db8::1\r\n", "2001:db8::1"},
      {204, "198.51.100.1", "198.51.100.1"},
      {200, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
      {200, "", std::nullopt},
      {200, " \n\n ", std::nullopt},
      {404, "203.0.113.7", std::nullopt},
      {503, "203.0.113.7", std::nullopt},
      {301, "203.0.113.7", std::nullopt},
      {200, "Not Found", std::nullopt},
      {200, "<html><body>Sign in to the hotel Wi-Fi</body></html>", std::nullopt},
      {200, "203.0.113.7 203.0.113.8", std::nullopt},
      {200, "203.0.113.256", std::nullopt},
      {200, "fe80::1%eth0", std::nullopt},
      {200, "203.0.113.7\xff", std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(cmd::address_from_reply(cmd::EchoReply{r.status, r.body}), r.address)
        << r.status << " " << r.body;
}

class EchoServices : public ::testing::Test {
protected:
  // Both backends take their certificate and key from `authority`, so it must stay declared before
  // them: members are built in declaration order.
  EchoServices() : first(authority), second(authority) {}
  std::vector<std::string> urls() const { return {first.base() + "ip", second.base() + "ip"}; }
  // `limit` is the time allowed to a service; the 5 s default leaves a local server ample room.
  std::expected<std::string, std::string> ask(std::chrono::milliseconds limit = 5s) {
    return run(cmd::query_public_ip(urls(), limit));
  }
  velk_test::TestAuthority authority;
  velk_test::HttpsBackend first, second;
};

TEST_F(EchoServices, FirstGoodAnswerWins) {
  first.server.on("/ip", Reply{200, "203.0.113.7\n", "text/plain"});
  second.server.on("/ip", Reply{200, "198.51.100.9", "text/plain"});
  EXPECT_EQ(ask(), "203.0.113.7");
  EXPECT_EQ(first.server.requests().size(), 1u);
  EXPECT_EQ(first.server.requests()[0].method, "GET");
  // An empty request list shows that the second service isn't contacted in parallel or as a spare
  // once the first has answered.
  EXPECT_TRUE(second.server.requests().empty());
}

TEST_F(EchoServices, AFailingFirstServiceMakesTheSecondAsked) {
  const Reply failures[] = {
      {404, "Not Found", "text/plain"},
      {503, std::string(46, 'x'), "text/plain"},
      {200, "", "text/plain"},
      {200, " \n \n", "text/plain"},
      {200, "<html>captive portal</html>", "text/html"},
  };
  second.server.on("/ip", Reply{200, "2001:db8::42\n", "text/plain"});
  for (const auto& failure : failures) {
    // Replaces the reply for "/ip", so one pair of servers serves all rows.
    first.server.on("/ip", failure);
    EXPECT_EQ(ask(), "2001:db8::42") << failure.status << " " << failure.body;
  }
  // The second server keeps its request list across the loop, so five failures must leave exactly
  // five requests there.
  EXPECT_EQ(second.server.requests().size(), std::size(failures));
}

TEST_F(EchoServices, ASlowFirstServiceCostsItsLimit) {
  first.server.on("/ip", Reply{200, "203.0.113.7", "text/plain", 3s});
  second.server.on("/ip", Reply{200, "198.51.100.9", "text/plain"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(800ms), "198.51.100.9");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound gives the 800 ms limit 50 ms of slack. The upper bound stays under the 3 s
  // delay, so waiting for the slow reply to arrive would fail.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 2500ms);
}

TEST(PublicAddress, NoServiceAnswers) {
  const std::expected<std::string, std::string> failed =
      std::unexpected(std::string("Could not reach public IP service"));
  const std::string dead = "https://localhost:" + velk_test::dead_base().substr(17) + "ip";
  EXPECT_EQ(run(cmd::query_public_ip({dead, dead}, 1s)), failed);
  // A build without the setting has nothing to ask.
  EXPECT_EQ(run(cmd::query_public_ip({}, 1s)), failed);
}

} // namespace
