// File access of the store: whole-file reads and crash-safe whole-file
// replacement with owner-only permissions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace velk_lib::secure_store::files {

// The whole content, or the operating system's error text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

// Replaces `path` with `data`: writes a new file (mode 0600, never through a
// symbolic link) beside it, flushes it to disk, renames it over `path` and
// flushes the folder, so a crash leaves either the old or the new content.
// Errors are the operating system's text.
std::expected<void, std::string> replace_atomically(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> data);

// Creates `dir` and its missing parents; the operating system's text on failure.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir);

} // namespace velk_lib::secure_store::files
