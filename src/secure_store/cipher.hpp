// AES-256-GCM sealing of the store file: 12-byte nonce, ciphertext, 16-byte
// tag, no associated data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::secure_store {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

// nonce || ciphertext || tag under a fresh random nonce. Errors carry the
// cipher library's description.
std::expected<std::vector<std::uint8_t>, std::string> seal(const Key& key, std::string_view plaintext);

// The plaintext, or nothing when the data is too short or does not
// authenticate under `key`.
std::optional<std::string> open(const Key& key, std::span<const std::uint8_t> sealed);

} // namespace velk_lib::secure_store
