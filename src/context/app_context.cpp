// The context builder: straight-line filling of the fixed configuration.
#include "context/app_context.hpp"

#include "util/app_paths.hpp"

namespace velk_lib::context {

static_assert(kIdentifier == app_identifier, "the data folder and the context name one app");

// The pointer leads into the windows vector, so it lasts only until that vector changes or this
// context goes away. Null means no window has the label.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext build_context(const AssetTable& assets) {
  // Dereferencing in a constant expression turns a malformed version into a compile error instead
  // of a run-time failure.
  constexpr SemVer version = *parse_semver(kVersion);
  AppContext ctx;
  ctx.identifier = std::string(kIdentifier);
  ctx.product_name = std::string(kProductName);
  ctx.version = version;
  ctx.package = PackageInfo{
      .name = ctx.product_name,
      .version = version,
      .authors = "",
      .description = "Velk",
      .package_name = "velk",
  };
  ctx.windows.push_back(WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Velk",
      .width = 800,
      .height = 600,
      .resizable = false,
  });
  ctx.development = DevelopmentConfig{.dev_url = std::string(kDevUrl), .frontend_dist = "../dist"};
  ctx.bundle = BundleConfig{
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .external_bin = {"binaries/openvpn", "binaries/openconnect"},
  };
  // Only the address is kept, so the table must outlive the context and its copies; a temporary
  // must not be passed in.
  ctx.assets = &assets;
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

} // namespace velk_lib::context
