// Look-up and Brotli decoding of the embedded page files.
#include "context/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "util/log.hpp"

namespace velk_lib::context {

const StoredAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const StoredAsset& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const StoredAsset* entry = find(key);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decompress(entry->stored, entry->size);
  if (!bytes) {
    // The table is generated and checked at build time; a broken run is a
    // build fault, served as a missing file rather than as garbage.
    log::get("velk_lib::context")->error("embedded asset {} is damaged: {}", key, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stored,
                                                                        std::size_t expected_size) {
  std::vector<std::uint8_t> out(expected_size);
  std::size_t decoded = expected_size;
  // One-shot decoding into a buffer of the known size: a stream that would
  // expand beyond it fails instead of growing.
  BrotliDecoderResult result = BrotliDecoderDecompress(stored.size(), stored.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return std::unexpected(std::string("brotli stream is corrupt or longer than recorded"));
  if (decoded != expected_size)
    return std::unexpected(fmt::format("brotli stream gave {} bytes, {} recorded", decoded, expected_size));
  return out;
}

} // namespace velk_lib::context
