// The secure-store commands against a real gnome-keyring on a private
// session bus: first start, overlapping loads, the fallback choice while the
// keyring's key is loaded, and logout.
#include "secure_store/keyring_items.hpp"
#include "account_fixture.hpp"
#include "util/base64.hpp"

namespace ss = velk_lib::secure_store;
using namespace velk_test;

namespace {

std::string loaded_key_text() {
  auto key = ss::current_key();
  if (!key) return "<none>";
  return velk_lib::base64::encode(std::span<const std::uint8_t>(*key));
}

class KeyringCommands : public AccountTest {
protected:
  const char* session() const override { return "keyring"; }
};

TEST_F(KeyringCommands, FirstStart) {
  EXPECT_EQ(call("is_first_run"), Outcome(true));
  EXPECT_EQ(call("secure_store_status"), Outcome("ok"));
  // Loading the key is what creates the item, so the item checks come after the status call.
  EXPECT_EQ(item_count(), 1);
  EXPECT_EQ(lookup_item(), loaded_key_text());
  EXPECT_EQ(call("is_first_run"), Outcome(true)) << "loading the key writes no store";

  backend_.on("/v1/app/sign-up", {200, R"({"code":200})"});
  ASSERT_EQ(call("sign_up", {{"username", "a"}, {"password", "p"}, {"confirmPassword", "p"}}), Outcome("a"));
  // A first run ends with the first written store, not with the first key; the sign-up above
  // writes that store.
  EXPECT_EQ(call("is_first_run"), Outcome(false));
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
}

TEST_F(KeyringCommands, OverlappingLoadsOnAFreshKeyringCreateOneItem) {
  std::vector<std::future<Outcome>> loads;
  // All six are started before the first is awaited. Waiting inside this loop would run them one
  // after another and test no overlap.
  for (int i = 0; i < 6; ++i) loads.push_back(start("secure_store_status"));
  for (auto& load : loads) EXPECT_EQ(wait(load), Outcome("ok"));
  EXPECT_EQ(item_count(), 1);
  EXPECT_EQ(lookup_item(), loaded_key_text());

  // The store written under that key stays readable for every later load.
  ASSERT_TRUE(ss::write_store({{"key-access-token", "t"}}));
  for (int i = 0; i < 3; ++i) loads.push_back(start("secure_store_status"));
  // The first six futures have been used, so only indices 6 to 8, the new loads, are awaited.
  for (std::size_t i = 6; i < loads.size(); ++i) EXPECT_EQ(wait(loads[i]), Outcome("ok"));
  EXPECT_EQ(call("check_auth"), Outcome(true));
  EXPECT_EQ(item_count(), 1);
}

TEST_F(KeyringCommands, FallbackChoiceKeepsTheLoadedKeyringKey) {
  ASSERT_EQ(call("secure_store_status"), Outcome("ok"));
  ASSERT_TRUE(ss::write_store({{"key-access-token", "t"}}));
  // Taken before the choice, so a key replaced by it would show as a difference.
  const std::string key = loaded_key_text();
  EXPECT_EQ(call("accept_file_fallback"), Outcome(nullptr));
  EXPECT_EQ(loaded_key_text(), key);
  EXPECT_EQ(call("check_auth"), Outcome(true));
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name))) << "the keyring keeps the key";
}

TEST_F(KeyringCommands, LogoutDeletesTheItemAndTheFiles) {
  ASSERT_EQ(call("secure_store_status"), Outcome("ok"));
  ASSERT_TRUE(ss::write_store({{"key-access-token", "t"}}));
  EXPECT_EQ(call("logout"), Outcome(nullptr));
  EXPECT_EQ(item_count(), 0);
  EXPECT_EQ(call("check_auth"), Outcome(false));
  // With the store gone, the program counts as not yet set up again.
  EXPECT_EQ(call("is_first_run"), Outcome(true));
  EXPECT_FALSE(std::filesystem::exists(file(ss::store_file_name)));

  // The next start creates a new item and an empty store.
  EXPECT_EQ(call("secure_store_status"), Outcome("ok"));
  EXPECT_EQ(item_count(), 1);
  EXPECT_EQ(call("check_auth"), Outcome(false));
}

} // namespace
