// asset_gen: writes the C++ source of an embedded asset table.
//
//   asset_gen --dir DIST --out FILE.cpp --function NAME
//             [--icon PNG --icon-function NAME]
//
// Every regular file under DIST becomes one key ("/" + its path relative to
// DIST), sorted by key. Each distinct content is Brotli-compressed once
// (quality 11) and every key with that content points at the same run. The
// digest of the page's script ("'sha256-<base64>'" of the module that
// index.html loads) travels with the table. With --icon, the PNG is scaled to
// 32 by 32 and its RGBA pixels are written as the default window icon.
//
// The output is rewritten only when its text changes, so an unchanged page
// causes no rebuild.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/sha.h>

#include "util/base64.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset_gen: " << message << "\n";
  std::exit(1);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

BrotliEncoderMode mode_for(const std::string& key) {
  auto ends = [&](std::string_view s) { return key.ends_with(s); };
  if (ends(".woff2") || ends(".woff") || ends(".ttf") || ends(".otf")) return BROTLI_MODE_FONT;
  if (ends(".html") || ends(".js") || ends(".css") || ends(".svg") || ends(".json") || ends(".txt"))
    return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

Bytes compress(const Bytes& data, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024; // only for huge inputs
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(), data.data(), &size,
                             out.data()))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_digest(const Bytes& data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return "'sha256-" + velk_lib::base64::encode(std::span(digest, sizeof digest)) + "'";
}

// The module script that index.html loads ("/assets/index-....js").
std::optional<std::string> script_key(const std::map<std::string, Bytes>& files) {
  auto index = files.find("/index.html");
  if (index == files.end()) return std::nullopt;
  std::string html(index->second.begin(), index->second.end());
  std::smatch m;
  static const std::regex script(R"re(<script[^>]*\bsrc="([^"]+)")re");
  if (!std::regex_search(html, m, script)) return std::nullopt;
  std::string key = m[1];
  if (!key.starts_with("/")) key = "/" + key;
  return files.contains(key) ? std::optional(key) : std::nullopt;
}

Bytes icon_pixels(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* full = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!full) fail("cannot read icon " + png.string() + ": " + error->message);
  GdkPixbuf* rgba =
      gdk_pixbuf_get_has_alpha(full) ? g_object_ref(full) : gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(rgba, 32, 32, GDK_INTERP_HYPER);
  if (!small || gdk_pixbuf_get_n_channels(small) != 4 || gdk_pixbuf_get_bits_per_sample(small) != 8)
    fail("icon is not 8-bit RGBA after scaling");
  Bytes pixels;
  const int stride = gdk_pixbuf_get_rowstride(small);
  const guchar* base = gdk_pixbuf_read_pixels(small);
  for (int row = 0; row < 32; ++row)
    pixels.insert(pixels.end(), base + row * stride, base + row * stride + 32 * 4);
  g_object_unref(small);
  g_object_unref(rgba);
  g_object_unref(full);
  return pixels;
}

void write_bytes(std::ostringstream& out, const Bytes& data) {
  out << std::hex;
  for (std::size_t i = 0; i < data.size(); ++i) {
    out << (i % 20 == 0 ? "\n    " : " ") << "0x" << static_cast<int>(data[i]) << ",";
  }
  out << std::dec;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opts.contains("--dir") || !opts.contains("--out") || !opts.contains("--function"))
    fail(
        "usage: asset_gen --dir DIST --out FILE.cpp --function NAME [--icon PNG "
        "--icon-function NAME]");
  const fs::path dir = opts["--dir"];
  if (!fs::is_directory(dir)) fail(dir.string() + " is not a folder");

  std::map<std::string, Bytes> files; // sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
  }
  if (files.empty()) fail(dir.string() + " holds no files");

  // One stored run per distinct content, in order of first key.
  std::vector<Bytes> contents;
  std::map<std::string, std::size_t> run_of;
  for (const auto& [key, data] : files) {
    auto same = std::find(contents.begin(), contents.end(), data);
    if (same == contents.end()) {
      contents.push_back(data);
      same = contents.end() - 1;
    }
    run_of[key] = static_cast<std::size_t>(same - contents.begin());
  }

  std::string digest;
  if (auto key = script_key(files)) digest = sha256_digest(files[*key]);

  const std::string fn = opts["--function"];
  std::ostringstream out;
  out << "// Generated by asset_gen from the page build; do not edit.\n"
         "#include \"context/asset_table.hpp\"\n\n"
         "namespace velk_lib::context {\nnamespace {\n";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string first;
    for (const auto& [key, run] : run_of)
      if (run == i) {
        first = key;
        break;
      }
    Bytes stored = compress(contents[i], mode_for(first));
    out << "\nconstexpr std::uint8_t run_" << i << "[] = {";
    write_bytes(out, stored);
    out << "\n};\n";
  }
  out << "\nconstexpr StoredAsset entries[] = {\n";
  for (const auto& [key, data] : files)
    out << "    {\"" << escape(key) << "\", run_" << run_of[key] << ", " << data.size() << "},\n";
  out << "};\n\n} // namespace\n\n"
      << "const AssetTable& " << fn << "() {\n"
      << "  static constexpr AssetTable table{entries, \"" << escape(digest) << "\"};\n"
      << "  return table;\n}\n";

  if (opts.contains("--icon")) {
    if (!opts.contains("--icon-function")) fail("--icon needs --icon-function");
    Bytes pixels = icon_pixels(opts["--icon"]);
    out << "\nnamespace {\nconstexpr std::uint8_t icon_pixels[" << pixels.size() << "] = {";
    write_bytes(out, pixels);
    out << "\n};\n} // namespace\n\n"
        << "std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> " << opts["--icon-function"]
        << "() {\n  return std::span(icon_pixels);\n}\n";
  }
  out << "\n} // namespace velk_lib::context\n";

  const fs::path target = opts["--out"];
  const std::string text = out.str();
  if (fs::exists(target)) {
    Bytes old = read_file(target);
    if (std::string(old.begin(), old.end()) == text) return 0;
  }
  fs::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) fail("cannot write " + target.string());
  return 0;
}
