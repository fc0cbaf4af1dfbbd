// The encrypted local store: one JSON object in "velk_store.enc" in the
// per-user data folder, sealed with AES-256-GCM under a 32-byte key that
// lives in the Secret Service keyring (or, after the user accepted it, in the
// fallback key file ".master.key").
//
// Reading never fails: any problem reads as an empty object. Writing fails
// while no key is loaded. Every read-modify-write of the store should go
// through `update_store`, which holds the process-wide store lock across the
// read, the change and the write, so two commands never lose each other's
// members. All operations block the calling thread (file and keyring access).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "secure_store/cipher.hpp"

namespace velk_lib::secure_store {

inline constexpr std::string_view store_file_name = "velk_store.enc";
inline constexpr std::string_view key_file_name = ".master.key";
inline constexpr std::string_view legacy_file_name = "velk_store.json";
// An unreadable store is renamed to this prefix plus a time stamp before
// the next write replaces it.
inline constexpr std::string_view unreadable_prefix = "velk_store.enc.unreadable-";

// The store's readiness as the page sees it.
enum class SecureStatus {
  ok,             // a key is loaded
  needs_decision, // no keyring and no key file: the user must accept the key file
};
// "ok" or "needs_decision".
std::string_view status_text(SecureStatus status);
// The reply body: the JSON string of `status_text`.
nlohmann::json to_json(SecureStatus status);

// Loads the key: from the keyring item (created with a new random key when
// missing, or with the key of an existing valid key file, which is then
// removed), else from the key file, else answers needs_decision with nothing
// loaded. Loads never overlap: of two calls on a fresh keyring the first
// creates the item and the second finds it. Errors: "master key decode: ...", "master key has invalid
// length", "fallback key file has invalid length", the OS text of a failed key-file read, "unknown path". A
// successful load removes "velk_store.json".
std::expected<SecureStatus, std::string> init_status();

// The user accepted the fallback key file: keeps a key that is already
// loaded, reuses a valid existing key file, or writes 32 new random bytes
// (mode 0600), then loads that key. Errors: the
// data-folder text or the OS text; then nothing is loaded.
std::expected<void, std::string> accept_file_fallback();

// Forgets the key and deletes the keyring item, the key file, the store file
// and any store kept aside as unreadable. Never fails; "velk_store.json" stays.
void clear_master_key();

// The decrypted store, or an empty object on any problem (a file that cannot
// be read at the moment included: only writes must tell that apart).
nlohmann::json read_store();

// Replaces the whole store with `value` (compact JSON, keys in byte order,
// fresh nonce). A store file that the loaded key cannot open is renamed aside
// first; one that cannot be read at all (EIO, EMFILE) fails the write with
// "could not read the store: " and the OS text, and stays as it is. Errors: "secure store not initialized",
// "unknown path", "encrypt: ...", the JSON writer's text, or the OS text.
std::expected<void, std::string> write_store(const nlohmann::json& value);

// Read-modify-write under the store lock: `change` gets the current store
// object (an empty object when there is none or it is not an object) and the
// result is written back. Fails like `write_store`; without a loaded key, or
// when the existing file cannot be read, it fails before calling `change`.
std::expected<void, std::string> update_store(const std::function<void(nlohmann::json&)>& change);

// The member `key` when it is a JSON string.
std::optional<std::string> get_str(std::string_view key);

// Whether "velk_store.enc" exists (false when the data folder is unknown).
bool store_exists();

// A copy of the loaded key, or "secure store not initialized".
std::expected<Key, std::string> current_key();

// Removes "velk_store.json", ignoring every error.
void purge_legacy_plaintext();

} // namespace velk_lib::secure_store
