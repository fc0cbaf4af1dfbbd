// The store on a session bus without any Secret Service: the fallback key
// file, the store file's format and its fault handling.
#include <thread>

#include <gtest/gtest.h>

#include "lib/account/device_identity.hpp"
#include "secure_store/random.hpp"
#include "store_fixture.hpp"

namespace ss = velk_lib::secure_store;
using nlohmann::json;

namespace {

// Exercises the encrypted store when the session bus offers no keyring, so that its key has to
// live in a file. A test usually calls load_file_key first, then writes through write_store or
// update_store and reads back through read_store or get_str. The key is state shared by the whole
// process: init_status loads it, accept_file_fallback creates it when needed, and clear_master_key
// drops it. Without a key, reads answer with an empty object and writes are refused. Several tests
// place files in the data folder directly to imitate damage, old plaintext or links.
class BareBusStore : public velk_test::StoreTest {
protected:
  const char* session() const override { return "bare"; }

  // Expects a folder without a key file, since only then does init_status ask for a decision. An
  // ASSERT that fails in here ends this helper but not the test that called it.
  void load_file_key() {
    auto status = ss::init_status();
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(*status, ss::SecureStatus::needs_decision);
    auto accepted = ss::accept_file_fallback();
    ASSERT_TRUE(accepted) << accepted.error();
  }
};

TEST_F(BareBusStore, WithoutKeyTheStoreReadsEmptyAndRefusesWrites) {
  auto status = ss::init_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, ss::SecureStatus::needs_decision);
  EXPECT_EQ(ss::to_json(*status).dump(), "\"needs_decision\"");
  EXPECT_EQ(ss::current_key().error(), "secure store not initialized");
  EXPECT_EQ(ss::read_store(), json::object());
  EXPECT_EQ(ss::write_store(json{{"a", 1}}).error(), "secure store not initialized");
  bool called = false;
  EXPECT_EQ(ss::update_store([&](json&) { called = true; }).error(), "secure store not initialized");
  // The callback must not run when its result could not be stored, or a caller would take the
  // change for made.
  EXPECT_FALSE(called);
  EXPECT_FALSE(ss::store_exists());
  EXPECT_FALSE(std::filesystem::exists(dir_)) << "reading must not create the data folder";
}

TEST_F(BareBusStore, AcceptedKeyFileIsUsedAgainByTheNextLoad) {
  load_file_key();
  std::string key = read(ss::key_file_name);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(file(ss::key_file_name)), 0600u);

  ASSERT_TRUE(ss::write_store(json{{"logged_user_name", "ann"}}));
  // init_status now finds the key file and loads it, so no decision is asked for a second time.
  auto again = ss::init_status();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, ss::SecureStatus::ok);
  EXPECT_EQ(ss::get_str("logged_user_name"), "ann");
  EXPECT_EQ(read(ss::key_file_name), key);

  // Accepting again keeps the existing valid key, so the store stays readable.
  ASSERT_TRUE(ss::accept_file_fallback());
  EXPECT_EQ(read(ss::key_file_name), key);
  EXPECT_EQ(ss::get_str("logged_user_name"), "ann");
}

TEST_F(BareBusStore, KeyFileOfWrongLengthIsRefusedAndKept) {
  // One byte short of the 32 a key needs. Loading reports this and leaves the file alone; only an
  // explicit acceptance may replace it.
  write(ss::key_file_name, std::string(31, 'k'));
  EXPECT_EQ(ss::init_status().error(), "fallback key file has invalid length");
  EXPECT_EQ(read(ss::key_file_name), std::string(31, 'k'));
  EXPECT_FALSE(ss::current_key());
  // Accepting the fallback replaces an invalid file with a new key.
  ASSERT_TRUE(ss::accept_file_fallback());
  EXPECT_EQ(read(ss::key_file_name).size(), 32u);
}

TEST_F(BareBusStore, StoreFileFormatAndKeyOrder) {
  load_file_key();
  json value = json::object();
  value["b"] = json::object();
  value["b"]["d"] = 1;
  value["b"]["c"] = "x";
  value["a"] = true;
  value["Z_"] = nullptr;
  ASSERT_TRUE(ss::write_store(value));
  // Keys are sorted by byte value at each level whatever the order of insertion, so "Z_" comes
  // before "a", and "c" before "d".
  EXPECT_EQ(plaintext(), R"({"Z_":null,"a":true,"b":{"c":"x","d":1}})");
  std::string first = read(ss::store_file_name);
  // The file is a 12-byte nonce, then ciphertext as long as the plaintext, then a 16-byte tag.
  EXPECT_EQ(first.size(), 12 + plaintext().size() + 16);
  EXPECT_EQ(mode_of(file(ss::store_file_name)), 0600u);

  ASSERT_TRUE(ss::write_store(value));
  std::string second = read(ss::store_file_name);
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12)) << "every write draws a new nonce";
  EXPECT_NE(first, second);
  EXPECT_EQ(ss::read_store(), value);

  // No temporary files are left beside the store.
  for (auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(BareBusStore, DamagedStoreReadsEmptyAndIsKeptAsideBeforeTheNextWrite) {
  load_file_key();
  ASSERT_TRUE(ss::write_store(json{{"logged_user_name", "ann"}}));
  std::string good = read(ss::store_file_name);

  std::string flipped = good;
  // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so one changed bit there has to
  // make the tag check fail.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
  ss::Key other{};
  ss::random_bytes(other);
  // Correctly sealed, but under a key the store does not hold, so its form is right and only
  // decryption can reject it.
  auto foreign = ss::seal(other, R"({"a":1})");
  ASSERT_TRUE(foreign);

  struct Case {
    const char* name;
    // The 27-byte case is one byte below the smallest sealed text, 12 + 16 = 28 bytes, so there is
    // not even room for a nonce and a tag.
    std::string content;
  } cases[] = {
      {"27 bytes", good.substr(0, 27)},
      {"empty", ""},
      {"one flipped byte", flipped},
      {"tag cut off", good.substr(0, good.size() - 1)},
      {"other key", std::string(foreign->begin(), foreign->end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the folder for each case removes the file kept aside by the one before, so that
    // exactly one is counted below.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(ss::accept_file_fallback());
    write(ss::store_file_name, c.content);
    EXPECT_EQ(ss::read_store(), json::object());
    EXPECT_EQ(ss::get_str("logged_user_name"), std::nullopt);

    // The update starts from the empty object that the damaged file reads as, so the result holds
    // just the new member. The old bytes must first be moved to a file with the unreadable prefix,
    // or this write would destroy them.
    ASSERT_TRUE(ss::update_store([](json& store) { store["temp-base-url"] = "https://b.example/"; }));
    EXPECT_EQ(ss::read_store(), (json{{"temp-base-url", "https://b.example/"}}));
    int kept = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(ss::unreadable_prefix)) {
        ++kept;
        EXPECT_EQ(velk_lib::secure_store::files::read_all(entry.path()).value(), c.content);
      }
    }
    EXPECT_EQ(kept, 1);
  }
}

TEST_F(BareBusStore, StoreTextThatIsNotJsonReadsEmpty) {
  load_file_key();
  auto key = ss::current_key().value();
  // These texts are sealed with the right key, so decryption succeeds and it is the JSON parsing
  // that fails. White space after the value, tried below, is accepted.
  for (const char* text : {"{\"a\":1} x", "{\"a\":", "", "\xff"}) {
    auto sealed = ss::seal(key, text);
    ASSERT_TRUE(sealed);
    write(ss::store_file_name, std::string(sealed->begin(), sealed->end()));
    EXPECT_EQ(ss::read_store(), json::object()) << text;
  }
  auto sealed = ss::seal(key, "{\"a\":1}\n \t");
  write(ss::store_file_name, std::string(sealed->begin(), sealed->end()));
  EXPECT_EQ(ss::read_store(), (json{{"a", 1}}));
}

TEST_F(BareBusStore, GetStrAnswersOnlyStrings) {
  load_file_key();
  ASSERT_TRUE(ss::write_store(json{{"n", 5}, {"b", true}, {"z", nullptr}, {"o", json::object()}, {"s", ""}}));
  for (const char* key : {"n", "b", "z", "o", "missing"}) EXPECT_EQ(ss::get_str(key), std::nullopt) << key;
  // An empty string is still a string and is returned, unlike a missing member or one of another
  // type.
  EXPECT_EQ(ss::get_str("s"), "");
}

// Each thread sets a member of its own, so a lost one means two updates read the same old store
// and the later write undid the earlier. Reading, changing and writing must therefore happen as
// one step.
TEST_F(BareBusStore, ConcurrentUpdatesKeepEveryMember) {
  load_file_key();
  constexpr int writers = 8, rounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < rounds; ++r) {
        auto done = ss::update_store([&](json& store) { store["k" + std::to_string(t)] = r; });
        EXPECT_TRUE(done) << done.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  json store = ss::read_store();
  ASSERT_EQ(store.size(), static_cast<std::size_t>(writers));
  // Rounds run from 0 to 9, so each member must end at 9.
  for (int t = 0; t < writers; ++t) EXPECT_EQ(store["k" + std::to_string(t)], rounds - 1);
}

TEST_F(BareBusStore, ClearRemovesKeyAndFilesButNotTheLegacyFile) {
  load_file_key();
  ASSERT_TRUE(ss::write_store(json{{"a", 1}}));
  write(ss::legacy_file_name, "{}");
  write(std::string(ss::unreadable_prefix) + "20250101T000000Z", "old");
  ss::clear_master_key();
  EXPECT_FALSE(std::filesystem::exists(file(ss::key_file_name)));
  EXPECT_FALSE(std::filesystem::exists(file(ss::store_file_name)));
  EXPECT_FALSE(std::filesystem::exists(file(std::string(ss::unreadable_prefix) + "20250101T000000Z")));
  EXPECT_TRUE(std::filesystem::exists(file(ss::legacy_file_name)));
  // The key is gone from memory as well as from disk, so the store behaves as it did before any
  // key was loaded.
  EXPECT_EQ(ss::read_store(), json::object());
  EXPECT_EQ(ss::write_store(json::object()).error(), "secure store not initialized");
  ss::clear_master_key(); // nothing left to remove: still fine
}

TEST_F(BareBusStore, KeyInstallationPurgesTheLegacyPlaintext) {
  write(ss::legacy_file_name, R"({"logged_user_password":"x"})");
  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::needs_decision);
  // While no key is installed the old plaintext stays, as nothing else could hold its data yet.
  EXPECT_TRUE(std::filesystem::exists(file(ss::legacy_file_name)));
  ASSERT_TRUE(ss::accept_file_fallback());
  EXPECT_FALSE(std::filesystem::exists(file(ss::legacy_file_name)));
  write(ss::legacy_file_name, "{}");
  // Loading an existing key file counts as installing a key too, so a plaintext file that turns up
  // later is removed here.
  ASSERT_EQ(ss::init_status().value(), ss::SecureStatus::ok);
  EXPECT_FALSE(std::filesystem::exists(file(ss::legacy_file_name)));
}

TEST_F(BareBusStore, StoreWriteDoesNotFollowASymlinkedTemporaryName) {
  // The store is replaced by rename: a symbolic link at the store path is
  // replaced itself, its target is never written.
  load_file_key();
  auto target = dir_ / "elsewhere";
  write("elsewhere", "keep");
  std::filesystem::create_symlink(target, file(ss::store_file_name));
  ASSERT_TRUE(ss::write_store(json{{"a", 1}}));
  EXPECT_EQ(read("elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file(ss::store_file_name)));
}

TEST_F(BareBusStore, DeviceIdentity) {
  // No key: a new identifier on every call, nothing stored.
  std::string a = velk_lib::get_or_create_device_id();
  std::string b = velk_lib::get_or_create_device_id();
  EXPECT_NE(a, b);
  EXPECT_FALSE(ss::store_exists());

  load_file_key();
  std::string first = velk_lib::get_or_create_device_id();
  ASSERT_EQ(first.size(), 36u);
  // Index 14 is the first digit of the third group, where a UUID carries its version.
  EXPECT_EQ(first[14], '4');
  EXPECT_EQ(ss::get_str("device_id"), first);
  EXPECT_EQ(velk_lib::get_or_create_device_id(), first);

  // An identifier that is not a string counts as missing and is replaced, while the other members
  // of the store are kept.
  ASSERT_TRUE(ss::write_store(json{{"device_id", 5}, {"x", 1}}));
  std::string replaced = velk_lib::get_or_create_device_id();
  EXPECT_NE(replaced, first);
  EXPECT_EQ(ss::read_store(), (json{{"device_id", replaced}, {"x", 1}}));

  // An empty string passes as a stored identifier and is returned as it is, with no new one made.
  ASSERT_TRUE(ss::write_store(json{{"device_id", ""}}));
  EXPECT_EQ(velk_lib::get_or_create_device_id(), "");
}

TEST(Uuid, Version4Form) {
  // The identifiers are random, so one sample could satisfy the checks by chance.
  for (int i = 0; i < 50; ++i) {
    std::string id = ss::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) && !std::isupper(id[p])) << id;
      }
    }
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are fixed to binary 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied into strings because the pointers from getenv may no longer hold the old values once
  // setenv has run.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(velk_lib::app_data_dir().value(), "/data/com.velk.app");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", "/home/ann", 1);
  // A relative XDG_DATA_HOME is ignored as if it were unset, and the folder under HOME is used.
  EXPECT_EQ(velk_lib::app_data_dir().value(), "/home/ann/.local/share/com.velk.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(velk_lib::app_data_dir().value(), "/home/ann/.local/share/com.velk.app");

  ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

} // namespace
