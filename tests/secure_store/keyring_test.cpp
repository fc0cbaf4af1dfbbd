// The store key in a real gnome-keyring on a private session bus.
#include <thread>

#include <gtest/gtest.h>

#include "keyring_items.hpp"
#include "secure_store/keyring.hpp"
#include "secure_store/random.hpp"
#include "store_fixture.hpp"
#include "util/base64.hpp"

namespace ss = velk_lib::secure_store;
using nlohmann::json;

namespace {

using namespace velk_test;

class KeyringStore : public velk_test::StoreTest {
protected:
  // SetUp compares this string with VELK_TEST_SESSION and stops the test on a mismatch, before it
  // clears a key or removes the data folder.
  const char* session() const override { return "keyring"; }
};

TEST_F(KeyringStore, FirstLoadCreatesTheItemAndKeepsUsingIt) {
  // Holds because SetUp has already called clear_master_key, which deletes an item left by an
  // earlier test.
  EXPECT_EQ(lookup_item(), std::nullopt);
  auto status = ss::init_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, ss::SecureStatus::ok);

  auto secret = lookup_item();
  ASSERT_TRUE(secret);
  // 32 key bytes are ten groups of three plus two left over: 40 characters and one padded group of
  // four, 44 in all.
  EXPECT_EQ(secret->size(), 44u);
  auto decoded = velk_lib::base64::decode(*secret);
  ASSERT_TRUE(decoded);
  auto key = ss::current_key().value();
  // The form of std::equal with four iterators also compares the lengths, so a decoded secret
  // longer or shorter than the key fails too.
  EXPECT_TRUE(std::equal(key.begin(), key.end(), decoded->begin(), decoded->end()));

  std::string items = search_items();
  EXPECT_NE(items.find("attribute.application = velk"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.target = default"), std::string::npos) << items;

  // Loading creates the key but no store file. Until the first write_store, a read yields an empty
  // object instead of an error.
  EXPECT_FALSE(ss::store_exists());
  EXPECT_EQ(ss::read_store(), json::object());
  ASSERT_TRUE(ss::write_store(json{{"key-access-token", "t"}}));
  EXPECT_TRUE(ss::store_exists());

  // A later load finds the same item: the store stays readable.
  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
  EXPECT_EQ(lookup_item(), secret);
  EXPECT_EQ(ss::get_str("key-access-token"), "t");
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
}

// A single item that can be read but holds no valid key is an error, even with a usable key file
// at hand. Falling back would load a key other than the one the item was meant to hold.
TEST_F(KeyringStore, MalformedSecretsFailWithoutFallingBackToTheKeyFile) {
  ss::Key k{};
  ss::random_bytes(k);
  std::string padded = velk_lib::base64::encode(std::span<const std::uint8_t>(k));
  std::vector<std::uint8_t> short_key(31, 7);

  struct Case {
    const char* name;
    std::string secret;
    std::string error_prefix;
  } cases[] = {
      {"43 characters without padding", padded.substr(0, 43), "master key decode: "},
      {"white space", padded + "\n", "master key decode: "},
      {"stray bits", padded.substr(0, 42) + "B=", "master key decode: "},
      {"31 bytes", velk_lib::base64::encode(std::span<const std::uint8_t>(short_key)),
       "master key has invalid length"},
      {"33 bytes", velk_lib::base64::encode(std::string(33, 'x')), "master key has invalid length"},
  };
  // The last three secrets are all 44 characters long, so text length alone cannot tell them from
  // a good key. In "stray bits" the final three characters carry 18 bits for two bytes; B is
  // 000001, which sets one of the two spare bits that must be zero. 31 and 33 bytes decode well
  // and fail on the size check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the item and key file of the previous case. It has to come before the write below,
    // since it deletes the key file as well.
    ss::clear_master_key();
    write(ss::key_file_name, std::string(32, 'f'));
    store_item("test", c.secret);
    // The second call shows that a failed load leaves nothing behind that would let the next one
    // succeed.
    for (int call = 0; call < 2; ++call) {
      auto status = ss::init_status();
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().starts_with(c.error_prefix)) << status.error();
      EXPECT_FALSE(ss::current_key());
    }
    EXPECT_EQ(lookup_item(), c.secret) << "the item is left alone";
    EXPECT_EQ(read(ss::key_file_name), std::string(32, 'f'));
  }
}

// Unlike a malformed key, an ambiguous or unreadable item counts as no usable keyring. The result
// then depends on the key file: needs_decision without one, ok with one.
TEST_F(KeyringStore, UnusableItemsFallBackToTheKeyFile) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
  } cases[] = {
      {"two matching items", {std::string(44, 'A'), std::string(44, 'B')}},
      {"secret that is not UTF-8", {std::string("\xff\xfe", 2) + std::string(42, 'A')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::clear_master_key();
    std::filesystem::remove_all(dir_);
    for (std::size_t i = 0; i < c.secrets.size(); ++i) store_item("item" + std::to_string(i), c.secrets[i]);

    // The call itself succeeds here; needs_decision is a status, not an error, and no key is
    // loaded with it.
    EXPECT_EQ(ss::init_status().value(), ss::SecureStatus::needs_decision);
    EXPECT_FALSE(ss::current_key());

    write(ss::key_file_name, std::string(32, 'f'));
    // The items are still in place, so the file alone turns the result into ok. It holds the 32
    // raw key bytes, not base64.
    EXPECT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
    auto key = ss::current_key().value();
    EXPECT_EQ(std::string(key.begin(), key.end()), std::string(32, 'f'));
  }
}

TEST_F(KeyringStore, KeyFileKeyMovesIntoAnEmptyKeyring) {
  // A store written under an earlier fallback key file.
  ss::Key file_key{};
  ss::random_bytes(file_key);
  write(ss::key_file_name, std::string(file_key.begin(), file_key.end()));
  // Sealing with file_key directly, without a load, means that reading "ann" back below proves the
  // load took over this key and did not make a new one.
  auto sealed = ss::seal(file_key, R"({"logged_user_name":"ann"})");
  write(ss::store_file_name, std::string(sealed->begin(), sealed->end()));

  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
  EXPECT_EQ(ss::get_str("logged_user_name"), "ann");
  EXPECT_EQ(lookup_item(), velk_lib::base64::encode(std::span<const std::uint8_t>(file_key)));
  // The key file goes once the keyring holds the key, so the key is not kept in two places.
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
}

TEST_F(KeyringStore, ClearDeletesTheItemAndTheFiles) {
  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
  ASSERT_TRUE(ss::write_store(json{{"a", 1}}));
  write(ss::key_file_name, std::string(32, 'f'));
  write(ss::legacy_file_name, "{}");
  ss::clear_master_key();
  EXPECT_EQ(lookup_item(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
  EXPECT_FALSE(std::filesystem::exists(file(ss::store_file_name)));
  // Clearing leaves the legacy file alone; a load is what removes it, as
  // LoadPurgesTheLegacyPlaintext shows.
  EXPECT_TRUE(std::filesystem::exists(file(ss::legacy_file_name)));
  EXPECT_EQ(ss::read_store(), json::object());
  // Without a key a read still gives an empty object, but a write fails until init_status has run
  // again.
  EXPECT_EQ(ss::write_store(json::object()).error(), "secure store not initialized");

  // Duplicates go too, so a later load can start afresh.
  store_item("one", std::string(44, 'A'));
  store_item("two", std::string(44, 'B'));
  ss::clear_master_key();
  EXPECT_EQ(lookup_item(), std::nullopt);
  // With both duplicates left in place this load would report needs_decision, so ok shows that
  // both were deleted.
  EXPECT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
}

TEST_F(KeyringStore, CreatingTheItemAgainReplacesIt) {
  // Two programs that find no item at the same moment both create one: the
  // second replaces the first instead of leaving two, which no load accepts.
  ASSERT_TRUE(ss::keyring::store_secret(std::string(44, 'A')));
  ASSERT_TRUE(ss::keyring::store_secret(std::string(44, 'B')));
  EXPECT_EQ(item_count(), 1) << search_items();
  EXPECT_EQ(ss::keyring::read_secret().value(), std::string(44, 'B'));
}

TEST_F(KeyringStore, OverlappingLoadsAgreeOnOneItem) {
  std::vector<std::thread> loads;
  std::vector<std::expected<ss::SecureStatus, std::string>> results(6);
  // The vector has its full size before the first thread starts, so each reference stays valid and
  // each thread writes its own element without a lock. Results are read after all joins.
  for (auto& r : results) loads.emplace_back([&r] { r = ss::init_status(); });
  for (auto& t : loads) t.join();
  for (auto& r : results) EXPECT_EQ(r.value(), ss::SecureStatus::ok);
  // A load that kept its own key in memory after another had replaced the item would show up here
  // as a mismatch.
  auto key = ss::current_key().value();
  EXPECT_EQ(lookup_item(), velk_lib::base64::encode(std::span<const std::uint8_t>(key)));
}

TEST_F(KeyringStore, LoadPurgesTheLegacyPlaintext) {
  write(ss::legacy_file_name, R"({"logged_user_password":"x"})");
  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
  EXPECT_FALSE(std::filesystem::exists(file(ss::legacy_file_name)));
}

} // namespace
