// The embedded asset tables: the page the program ships and the fixture
// page. Every built file comes back byte for byte, identical files share one
// stored run, and every file the page refers to is a key.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "util/base64.hpp"

namespace velk_lib::context {
// Compares two asset tables with the folders on disk that hold the same pages, then checks the
// application context built on one of them. pages() pairs each table with its folder, and
// files_of() turns the folder into a map from key to bytes that the table has to match. The
// reference and digest tests start from /index.html and follow what it names back into the table.
// The function below is declared outside the unnamed namespace because inside it would have
// internal linkage and could not name a definition in another source file.
const AssetTable& fixture_assets();
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector here, not an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), dir).generic_string()] = read(e.path());
  return files;
}

struct Page {
  const char* name;
  const AssetTable& table;
  fs::path dir;
};

std::vector<Page> pages() {
  return {{"embedded page", embedded_assets(), VELK_PAGE_DIST},
          {"fixture page", fixture_assets(), VELK_FIXTURE_PAGE}};
}

TEST(AssetTable, EveryBuiltFileRoundTripsAndNothingElseIsAKey) {
  for (const auto& page : pages()) {
    SCOPED_TRACE(page.name);
    auto files = files_of(page.dir);
    // An empty folder would let an empty table pass all the comparisons below.
    ASSERT_FALSE(files.empty());
    std::set<std::string> keys;
    for (const auto& e : page.table.entries()) keys.emplace(e.key);
    std::set<std::string> expected;
    for (const auto& [k, _] : files) expected.insert(k);
    // Comparing whole sets catches both a file that has no key and a key that has no file.
    EXPECT_EQ(keys, expected);
    for (const auto& [key, bytes] : files) {
      auto got = page.table.get(key);
      ASSERT_TRUE(got) << key;
      EXPECT_EQ(*got, bytes) << key;
    }
  }
}

TEST(AssetTable, KeysAreSortedAndLookUpIsExact) {
  for (const auto& page : pages()) {
    SCOPED_TRACE(page.name);
    auto entries = page.table.entries();
    // Strictly less, so a duplicate key fails as well as one out of order.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
    // Near misses of real keys: no leading slash, other letter case, a trailing slash, and folder
    // names, which do not fall back to an index page.
    for (const char* missing :
         {"/nope.js", "index.html", "/INDEX.HTML", "/index.html/", "", "/", "/assets", "/assets/"})
      EXPECT_FALSE(page.table.get(missing).has_value()) << missing;
  }
}

TEST(AssetTable, IdenticalFilesShareOneStoredRun) {
  for (const auto& page : pages()) {
    SCOPED_TRACE(page.name);
    auto files = files_of(page.dir);
    // Groups the addresses of the stored bytes by the content they stand for. Sharing is judged by
    // address, since two equal copies would compare equal by value.
    std::map<std::vector<std::uint8_t>, std::set<const std::uint8_t*>> runs_by_content;
    for (const auto& e : page.table.entries())
      runs_by_content[files[std::string(e.key)]].insert(e.stored.data());
    bool some_shared = false;
    std::set<const std::uint8_t*> all_runs;
    for (const auto& [content, runs] : runs_by_content) {
      EXPECT_EQ(runs.size(), 1u) << "one content stored more than once";
      all_runs.insert(runs.begin(), runs.end());
    }
    // Each content has one address by now, so a smaller set means an address was used twice: 5
    // contents over 4 addresses would give 4 against 5.
    EXPECT_EQ(all_runs.size(), runs_by_content.size()) << "two contents share one run";
    for (const auto& [content, runs] : runs_by_content) {
      int keys = 0;
      for (const auto& [k, bytes] : files) keys += bytes == content;
      some_shared |= keys > 1;
    }
    // Both pages carry their icon twice: as favicon and as the brand mark.
    EXPECT_TRUE(some_shared);
    const StoredAsset* favicon = page.table.find("/favicon.png");
    ASSERT_NE(favicon, nullptr);
    int sharing = 0;
    // The count includes the favicon's own entry, so 2 means exactly one other key points at the
    // same bytes.
    for (const auto& e : page.table.entries()) sharing += e.stored.data() == favicon->stored.data();
    EXPECT_EQ(sharing, 2);
  }
}

TEST(AssetTable, EveryReferenceOfTheDocumentAndStyleSheetsIsAKey) {
  for (const auto& page : pages()) {
    SCOPED_TRACE(page.name);
    auto html_bytes = page.table.get("/index.html");
    ASSERT_TRUE(html_bytes);
    std::string html(html_bytes->begin(), html_bytes->end());
    std::vector<std::string> refs;
    // Captures just the values that begin with a slash, so links to other hosts are passed over.
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    static const std::regex attr(R"re((?:src|href)="(/[^"]*)")re");
    for (std::sregex_iterator it(html.begin(), html.end(), attr), end; it != end; ++it)
      refs.push_back((*it)[1]);
    EXPECT_GE(refs.size(), 3u) << "icon, script and style sheet";
    // Kept apart from refs because refs grows in the loop over the sheets, and push_back may
    // invalidate iterators into it.
    std::vector<std::string> sheets;
    for (const auto& r : refs)
      if (r.ends_with(".css")) sheets.push_back(r);
    ASSERT_FALSE(sheets.empty());
    // The quotes around the path are optional, and the leading slash leaves out data: addresses.
    static const std::regex url(R"re(url\(\s*["']?(/[^"')]+)["']?\s*\))re");
    for (const auto& sheet : sheets) {
      auto css_bytes = page.table.get(sheet);
      ASSERT_TRUE(css_bytes) << sheet;
      std::string css(css_bytes->begin(), css_bytes->end());
      int fonts = 0;
      for (std::sregex_iterator it(css.begin(), css.end(), url), end; it != end; ++it) {
        refs.push_back((*it)[1]);
        fonts += std::string((*it)[1]).ends_with(".woff2");
      }
      EXPECT_GE(fonts, 1) << "the style sheet names its fonts";
    }
    for (const auto& r : refs) EXPECT_NE(page.table.find(r), nullptr) << r;
  }
}

TEST(AssetTable, ScriptDigestIsTheSha256OfTheModuleScript) {
  for (const auto& page : pages()) {
    SCOPED_TRACE(page.name);
    auto html_bytes = page.table.get("/index.html");
    std::string html(html_bytes->begin(), html_bytes->end());
    std::smatch m;
    // Finds the first script tag with a src; [^>]* cannot run past the end of a tag, so an inline
    // script is skipped. The match points into html, which has to outlive it.
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<script[^>]*src="([^"]+)")re")));
    auto script = page.table.get(m[1].str());
    ASSERT_TRUE(script);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(script->data(), script->size(), digest);
    // The expected text is a Content-Security-Policy hash source, single quotes included. The hash
    // covers the bytes get() returns, not the compressed ones in the table.
    EXPECT_EQ(page.table.script_digest(),
              "'sha256-" + base64::encode(std::span(digest, sizeof digest)) + "'");
  }
}

TEST(AssetTable, CorruptRunsAreRefusedNotServed) {
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage, 10));
  const auto* index = embedded_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  // The recorded size has to be met exactly: one byte less or more is refused although the stream
  // itself is intact.
  EXPECT_FALSE(brotli_decompress(index->stored, index->size - 1)) << "longer than recorded";
  EXPECT_FALSE(brotli_decompress(index->stored, index->size + 1)) << "shorter than recorded";
  EXPECT_TRUE(brotli_decompress(index->stored, index->size));
}

TEST(AppContext, FixedValues) {
  const AppContext ctx = build_context(embedded_assets());
  EXPECT_EQ(ctx.identifier, "com.velk.app");
  EXPECT_EQ(ctx.product_name, "Velk");
  // The extra parentheses stop the preprocessor from taking the commas inside the braces as
  // separators between macro arguments.
  EXPECT_EQ(ctx.version, (SemVer{0, 1, 0}));
  EXPECT_EQ(ctx.package.name, "Velk");
  EXPECT_EQ(ctx.package.description, "Velk");
  EXPECT_EQ(ctx.package.package_name, "velk");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Velk");
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->width, 800);
  EXPECT_EQ(w->height, 600);
  EXPECT_FALSE(w->resizable);
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_EQ(ctx.development.dev_url, "http://127.0.0.1:1420/");
  // Compares addresses: the context points at the embedded table and holds no copy of it.
  EXPECT_EQ(ctx.assets, &embedded_assets());
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
  // Exactly three plain numbers are accepted: a leading zero, a pre-release or build suffix and a
  // leading blank are all refused.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-rc1", "1.2.3+b", "a.b.c", " 1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_LT(*parse_semver("0.1.0"), *parse_semver("0.10.0"));
}

} // namespace
} // namespace velk_lib::context
