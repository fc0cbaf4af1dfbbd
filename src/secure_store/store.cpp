// Store key life cycle and the sealed store file.
//
// Three locks, always taken in this order: `load_mutex` serialises loading,
// replacing and forgetting the key (two loads on a fresh keyring would each
// create an item, and two fallback acceptances would each write a key file);
// `store_mutex` serialises every access to the store file (so a
// read-modify-write is never interleaved with another write); `key_lock`
// guards the loaded key only for the moment it is copied or assigned, never
// across file or keyring access.
#include "secure_store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <openssl/crypto.h>

#include "util/app_paths.hpp"
#include "secure_store/files.hpp"
#include "secure_store/keyring.hpp"
#include "secure_store/random.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace velk_lib::secure_store {

namespace fs = std::filesystem;

namespace {

std::mutex load_mutex;
std::mutex store_mutex;
std::shared_mutex key_lock;
std::optional<Key> master_key;

auto logger() { return log::get("velk_lib::secure_store"); }

void install_key(const Key& key) {
  std::unique_lock lock(key_lock);
  master_key = key;
}

void forget_key() {
  std::unique_lock lock(key_lock);
  if (master_key) OPENSSL_cleanse(master_key->data(), master_key->size());
  master_key.reset();
}

Key key_from(std::span<const std::uint8_t> bytes) {
  Key key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

bool can_examine(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The key file's key when the file exists and holds exactly 32 bytes.
std::optional<Key> valid_key_file(const fs::path& path) {
  if (!can_examine(path)) return std::nullopt;
  auto content = files::read_all(path);
  if (!content || content->size() != Key{}.size()) return std::nullopt;
  auto key = key_from(std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
  OPENSSL_cleanse(content->data(), content->size());
  return key;
}

// The keyring half of the key look-up. An empty optional means the keyring
// cannot be used and the key file decides.
std::expected<std::optional<Key>, std::string> key_from_keyring() {
  auto secret = keyring::read_secret();
  if (!secret) {
    logger()->debug("keyring unavailable: {}", secret.error());
    return std::optional<Key>{};
  }
  if (*secret) {
    auto bytes = base64::decode(**secret);
    OPENSSL_cleanse((*secret)->data(), (*secret)->size());
    if (!bytes) return std::unexpected("master key decode: " + bytes.error().message());
    if (bytes->size() != Key{}.size()) return std::unexpected(std::string("master key has invalid length"));
    auto key = key_from(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::optional<Key>(key);
  }

  // No item yet. A key file left by an earlier fallback holds the key of the
  // existing store: carry it over instead of making the store unreadable.
  std::optional<fs::path> key_file;
  std::optional<Key> carried;
  if (auto dir = app_data_dir()) {
    key_file = *dir / key_file_name;
    carried = valid_key_file(*key_file);
  }
  Key key{};
  if (carried) {
    key = *carried;
  } else {
    random_bytes(key);
  }
  std::string text = base64::encode(std::span<const std::uint8_t>(key));
  auto stored = keyring::store_secret(text);
  if (!stored) {
    logger()->debug("keyring item could not be created: {}", stored.error());
    OPENSSL_cleanse(text.data(), text.size());
    return std::optional<Key>{};
  }
  // Creation replaces an item of the same attributes, so another program
  // that created one at the same moment may have replaced ours: the key is
  // what the keyring gives back, never a copy only this process holds.
  auto check = keyring::read_secret();
  const bool kept = check && *check && **check == text;
  if (check && *check && !kept) {
    if (auto theirs = base64::decode(**check); theirs && theirs->size() == Key{}.size()) {
      key = key_from(*theirs);
      OPENSSL_cleanse(theirs->data(), theirs->size());
      logger()->debug("another client created the keyring item first; using its key");
    }
  }
  if (check && *check) OPENSSL_cleanse((*check)->data(), (*check)->size());
  if (carried && kept) {
    // Remove the file only once the keyring gives the same key back.
    ::unlink(key_file->c_str());
    logger()->info("moved the fallback store key into the keyring");
  }
  OPENSSL_cleanse(text.data(), text.size());
  return std::optional<Key>(key);
}

fs::path store_path(const fs::path& dir) { return dir / store_file_name; }

// The store file's plaintext: none when it does not open under `key` (too
// short, damaged, sealed under another key); an error when the file could
// not be read at all (EIO, EMFILE, ...), which says nothing about what it
// holds.
std::expected<std::optional<std::string>, std::string> decrypt_file(const Key& key, const fs::path& path) {
  auto content = files::read_all(path);
  if (!content) return std::unexpected("could not read the store: " + content.error());
  return open(key, std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
}

std::optional<nlohmann::json> parse_store(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The store, or an empty object when there is none or it cannot be opened;
// fails only when an existing file could not be read.
std::expected<nlohmann::json, std::string> read_locked() {
  auto key = current_key();
  if (!key) return nlohmann::json::object();
  auto dir = app_data_dir();
  if (!dir) return nlohmann::json::object();
  auto path = store_path(*dir);
  if (!can_examine(path)) return nlohmann::json::object();
  auto plain = decrypt_file(*key, path);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return nlohmann::json::object();
  auto value = parse_store(**plain);
  OPENSSL_cleanse((*plain)->data(), (*plain)->size());
  return value ? std::move(*value) : nlohmann::json::object();
}

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// A store file that exists but does not open under `key` is kept under a
// new name, so the write that follows does not destroy what it held. One
// that cannot be read at the moment fails the write and stays as it is.
std::expected<void, std::string> keep_unreadable(const Key& key, const fs::path& dir) {
  auto path = store_path(dir);
  if (!can_examine(path)) return {};
  auto plain = decrypt_file(key, path);
  if (!plain) return std::unexpected(plain.error());
  if (*plain) {
    bool readable = parse_store(**plain).has_value();
    OPENSSL_cleanse((*plain)->data(), (*plain)->size());
    if (readable) return {};
  }
  fs::path aside = dir / (std::string(unreadable_prefix) + time_stamp());
  for (int n = 1; can_examine(aside) && n < 1000; ++n) {
    aside = dir / (std::string(unreadable_prefix) + time_stamp() + "-" + std::to_string(n));
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected("could not keep the unreadable store: " + std::system_category().message(errno));
  }
  logger()->warn("the store file could not be read with the loaded key; kept it as {}", aside.string());
  return {};
}

std::expected<void, std::string> write_locked(const nlohmann::json& value) {
  auto key = current_key();
  if (!key) return std::unexpected(key.error());
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = files::create_dirs(*dir); !made) return made;

  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto sealed = seal(*key, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return std::unexpected("encrypt: " + sealed.error());

  if (auto kept = keep_unreadable(*key, *dir); !kept) return kept;
  return files::replace_atomically(store_path(*dir), *sealed);
}

} // namespace

std::string_view status_text(SecureStatus status) {
  return status == SecureStatus::ok ? "ok" : "needs_decision";
}

nlohmann::json to_json(SecureStatus status) { return std::string(status_text(status)); }

std::expected<Key, std::string> current_key() {
  std::shared_lock lock(key_lock);
  if (!master_key) return std::unexpected(std::string("secure store not initialized"));
  return *master_key;
}

std::expected<SecureStatus, std::string> init_status() {
  std::lock_guard load(load_mutex);
  auto from_keyring = key_from_keyring();
  if (!from_keyring) return std::unexpected(from_keyring.error());
  if (*from_keyring) {
    install_key(**from_keyring);
    purge_legacy_plaintext();
    return SecureStatus::ok;
  }

  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / key_file_name;
  if (!can_examine(path)) return SecureStatus::needs_decision;
  auto content = files::read_all(path);
  if (!content) return std::unexpected(content.error());
  if (content->size() != Key{}.size()) {
    return std::unexpected(std::string("fallback key file has invalid length"));
  }
  install_key(key_from(std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size())));
  OPENSSL_cleanse(content->data(), content->size());
  purge_legacy_plaintext();
  return SecureStatus::ok;
}

std::expected<void, std::string> accept_file_fallback() {
  std::lock_guard load(load_mutex);
  // A loaded key already seals the existing store and is kept where it came
  // from (keyring or key file); replacing it would make the store unreadable.
  if (current_key()) return {};
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / key_file_name;
  if (auto made = files::create_dirs(*dir); !made) return made;

  // A valid key file already holds the key of the existing store: keep it.
  if (auto existing = valid_key_file(path)) {
    ::chmod(path.c_str(), 0600);
    install_key(*existing);
    purge_legacy_plaintext();
    return {};
  }
  Key key{};
  random_bytes(key);
  auto written = files::replace_atomically(path, key);
  if (!written) return written;
  install_key(key);
  OPENSSL_cleanse(key.data(), key.size());
  purge_legacy_plaintext();
  return {};
}

void clear_master_key() {
  std::lock_guard load(load_mutex);
  std::lock_guard lock(store_mutex);
  forget_key();
  keyring::delete_items();
  if (auto dir = app_data_dir()) ::unlink((*dir / key_file_name).c_str());
  if (auto dir = app_data_dir()) {
    ::unlink(store_path(*dir).c_str());
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(unreadable_prefix)) ::unlink(it->path().c_str());
    }
  }
}

nlohmann::json read_store() {
  std::lock_guard lock(store_mutex);
  auto value = read_locked();
  return value ? std::move(*value) : nlohmann::json::object();
}

std::expected<void, std::string> write_store(const nlohmann::json& value) {
  std::lock_guard lock(store_mutex);
  return write_locked(value);
}

std::expected<void, std::string> update_store(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(store_mutex);
  if (auto key = current_key(); !key) return std::unexpected(key.error());
  auto read = read_locked();
  if (!read) return std::unexpected(read.error());
  nlohmann::json store = std::move(*read);
  if (!store.is_object()) store = nlohmann::json::object();
  change(store);
  return write_locked(store);
}

std::optional<std::string> get_str(std::string_view key) {
  nlohmann::json store = read_store();
  if (!store.is_object()) return std::nullopt;
  auto it = store.find(key);
  if (it == store.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool store_exists() {
  auto dir = app_data_dir();
  return dir && can_examine(store_path(*dir));
}

void purge_legacy_plaintext() {
  if (auto dir = app_data_dir()) ::unlink((*dir / legacy_file_name).c_str());
}

} // namespace velk_lib::secure_store
