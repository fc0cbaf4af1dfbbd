// The page files the window shows, embedded in the program at build time.
//
// tools/asset_gen turns the page's build output into a table of entries
// sorted by key ("/index.html", "/assets/..."), each pointing at a Brotli-
// compressed run of bytes; files with identical content point at one shared
// run. Look-up is by exact key and decompresses afresh on every call, so the
// program image holds only the compressed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::context {

struct StoredAsset {
  std::string_view key;                 // begins with "/"
  std::span<const std::uint8_t> stored; // Brotli stream
  std::size_t size;                     // bytes after decompression
};

class AssetTable {
public:
  // `entries` must be sorted by key and outlive the table (generated code
  // keeps them in static storage).
  constexpr AssetTable(std::span<const StoredAsset> entries, std::string_view script_digest)
      : entries_(entries), script_digest_(script_digest) {}

  // The decompressed bytes of one file, or nothing for a key not in the table.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // The entry of one key, or null.
  const StoredAsset* find(std::string_view key) const;

  std::span<const StoredAsset> entries() const { return entries_; }

  // "'sha256-...'" of the page's script, for a content-security policy.
  std::string_view script_digest() const { return script_digest_; }

private:
  std::span<const StoredAsset> entries_;
  std::string_view script_digest_;
};

// Decodes one Brotli stream that must expand to exactly `expected_size` bytes.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stored,
                                                                        std::size_t expected_size);

// The table of the page built with the program (generated).
const AssetTable& embedded_assets();

// The program's default window icon: 32 by 32 RGBA pixels, rows top to
// bottom (generated from the page's favicon).
inline constexpr int kWindowIconSize = 32;
std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> default_window_icon();

} // namespace velk_lib::context
