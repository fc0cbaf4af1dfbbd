// Shared set-up of the store suites: each runs inside with_session_bus.sh,
// which gives it a private D-Bus session and a throw-away home folder, so the
// tests may create and delete keyring items and files freely.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/app_paths.hpp"
#include "secure_store/files.hpp"
#include "secure_store/store.hpp"
#include "util/process.hpp"

namespace velk_test {

class StoreTest : public ::testing::Test {
protected:
  // "keyring" or "bare", as set by the launcher.
  virtual const char* session() const = 0;

  void SetUp() override {
    const char* mode = std::getenv("VELK_TEST_SESSION");
    // Outside the launcher these tests would touch the user's real keyring.
    ASSERT_TRUE(mode && std::string(mode) == session())
        << "run through tests/secure_store/with_session_bus.sh " << session();
    velk_lib::secure_store::clear_master_key();
    auto dir = velk_lib::app_data_dir();
    ASSERT_TRUE(dir);
    dir_ = *dir;
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  std::string read(std::string_view name) const {
    auto content = velk_lib::secure_store::files::read_all(file(name));
    return content ? *content : std::string();
  }

  void write(std::string_view name, std::string_view content) const {
    std::filesystem::create_directories(dir_);
    auto done = velk_lib::secure_store::files::replace_atomically(
        file(name), std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    ASSERT_TRUE(done) << done.error();
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Decrypts the store file with the loaded key, as text.
  std::string plaintext() const {
    auto key = velk_lib::secure_store::current_key();
    if (!key) return "<no key>";
    std::string sealed = read(velk_lib::secure_store::store_file_name);
    auto plain = velk_lib::secure_store::open(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    return plain ? *plain : "<unreadable>";
  }

  std::filesystem::path dir_;
};

} // namespace velk_test
