// The application's fixed configuration, handed to the window shell at start:
// identity, the one window, development and packaging settings, the embedded
// page files, the default window icon and the page's permission grant.
// Every value is a constant of the build; nothing is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"

namespace velk_lib::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH" only; no pre-release or build part.
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (std::uint64_t* part : parts) {
    std::size_t start = i;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
    *part = value;
    if (part != parts[2]) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page; // asset key of the start page, without the leading "/"
  std::string title;
  int width = 0; // inner size in logical pixels
  int height = 0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool file_drop_enabled = true;
};

struct DevelopmentConfig {
  std::string dev_url;       // the page's development server
  std::string frontend_dist; // the page build output, relative to the configuration
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct AppContext {
  std::string identifier; // names the per-user data folder
  std::string product_name;
  SemVer version;
  PackageInfo package;
  std::vector<WindowConfig> windows; // exactly one: "main"
  DevelopmentConfig development;
  BundleConfig bundle;
  const AssetTable* assets = nullptr;
  std::span<const std::uint8_t> default_window_icon; // 32x32 RGBA, borrowed
  int default_window_icon_size = kWindowIconSize;

  const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kIdentifier = "com.velk.app";
inline constexpr std::string_view kProductName = "Velk";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
static_assert(parse_semver(kVersion).has_value(), "the version must parse");

// Builds the context around an asset table (the embedded one in the program,
// a fixture in tests).
AppContext build_context(const AssetTable& assets);

} // namespace velk_lib::context
