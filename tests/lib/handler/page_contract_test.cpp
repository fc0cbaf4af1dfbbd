// The lists that the page and the desktop program both hold, compared
// across the two languages: the command names (the handler's table against
// `COMMAND_NAMES` in ui/src/bridge/commands.ts), the error texts on which
// the page stops retrying a connect (util/stop_texts.hpp against
// `STOP_TEXTS` in ui/src/screens/dashboard/connect.ts) and the backend's
// tunnel type numbers (the table of kinds, vpn/kinds.hpp, against
// `VPN_TYPE` in ui/src/plans/vpn-types.ts). The page's sources are read as
// text, so neither side keeps a copy of the other's list.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/handler/command_table.hpp"
#include "support/files.hpp"
#include "util/stop_texts.hpp"
#include "vpn/kinds.hpp"

namespace velk_lib {
namespace {

using Texts = std::vector<std::string>;

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Where the literal of `export const NAME ... = <open>` in a TypeScript
// source begins: just after its opening bracket.
std::expected<std::size_t, std::string> literal_start(std::string_view source, std::string_view name,
                                                      char open, std::string_view kind) {
  const std::string head = "export const " + std::string(name);
  std::size_t at = 0;
  for (;;) {
    at = source.find(head, at);
    if (at == std::string_view::npos) return std::unexpected("no `" + head + "` found");
    at += head.size();
    if (at == source.size() || !is_identifier_char(source[at])) break;
  }
  at = source.find('=', at);
  if (at == std::string_view::npos) return std::unexpected("`" + std::string(name) + "` has no value");
  ++at;
  while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) ++at;
  if (at == source.size() || source[at] != open)
    return std::unexpected("`" + std::string(name) + "` is not an " + std::string(kind) + " literal");
  return at + 1;
}

// Skips blanks, commas and comments between the entries of a literal.
// False when `at` is at none of these.
bool skip_separator(std::string_view source, std::size_t& at) {
  const char c = source[at];
  if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
    ++at;
  } else if (source.substr(at, 2) == "//") {
    at = source.find('\n', at);
  } else if (source.substr(at, 2) == "/*") {
    at = source.find("*/", at);
    if (at != std::string_view::npos) at += 2;
  } else {
    return false;
  }
  return true;
}

// The entries of the array literal of `export const NAME ... = [...]` in a
// TypeScript source, each a plain double-quoted text; blanks, commas and
// comments between them are skipped. Anything else in the array (a name, a
// spread, an escape) is refused rather than guessed at.
std::expected<Texts, std::string> exported_texts(std::string_view source, std::string_view name) {
  auto start = literal_start(source, name, '[', "array");
  if (!start) return std::unexpected(start.error());
  std::size_t at = *start;
  Texts texts;
  const auto refused = [&] {
    return std::unexpected("entry " + std::to_string(texts.size()) + " of `" + std::string(name) +
                           "` is not a plain double-quoted text");
  };
  while (at < source.size()) {
    if (skip_separator(source, at)) continue;
    const char c = source[at];
    if (c == ']') return texts;
    if (c != '"') return refused();
    const std::size_t end = source.find_first_of("\"\\\n", at + 1);
    if (end == std::string_view::npos || source[end] != '"') return refused();
    texts.emplace_back(source.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return std::unexpected("the array of `" + std::string(name) + "` does not end");
}

using Numbers = std::vector<std::pair<std::string, std::int64_t>>;

// The entries of the object literal of `export const NAME ... = {...}`, each
// `name: integer` (a plain name and a decimal integer, perhaps negative), in
// their order; blanks, commas and comments between them are skipped.
// Anything else (a quoted key, a name or an expression as the value, a
// spread) is refused.
std::expected<Numbers, std::string> exported_numbers(std::string_view source, std::string_view name) {
  auto start = literal_start(source, name, '{', "object");
  if (!start) return std::unexpected(start.error());
  std::size_t at = *start;
  Numbers numbers;
  const auto refused = [&] {
    return std::unexpected("entry " + std::to_string(numbers.size()) + " of `" + std::string(name) +
                           "` is not a plain `name: integer`");
  };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (at < source.size()) {
    if (skip_separator(source, at)) continue;
    if (source[at] == '}') return numbers;
    const std::size_t key_start = at;
    while (at < source.size() && is_identifier_char(source[at])) ++at;
    if (at == key_start || is_digit(source[key_start])) return refused();
    std::string key(source.substr(key_start, at - key_start));
    while (at < source.size() && source[at] == ' ') ++at;
    if (at == source.size() || source[at] != ':') return refused();
    ++at;
    while (at < source.size() && source[at] == ' ') ++at;
    const std::size_t value_start = at;
    if (at < source.size() && source[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < source.size() && is_digit(source[at])) ++at;
    if (at == digits || at - digits > 18) return refused();
    const std::string value(source.substr(value_start, at - value_start));
    while (at < source.size() && source[at] == ' ') ++at;
    if (at < source.size() && !skip_separator(source, at) && source[at] != '}') return refused();
    numbers.emplace_back(std::move(key), std::stoll(value));
  }
  return std::unexpected("the object of `" + std::string(name) + "` does not end");
}

std::expected<Texts, std::string> page_texts(const std::filesystem::path& file, std::string_view name) {
  const std::string source = velk_test::read_file(std::filesystem::path(VELK_UI_DIR) / file);
  if (source.empty()) return std::unexpected("cannot read ui/" + file.string());
  auto texts = exported_texts(source, name);
  if (!texts) return std::unexpected("ui/" + file.string() + ": " + texts.error());
  return texts;
}

std::expected<Numbers, std::string> page_numbers(const std::filesystem::path& file, std::string_view name) {
  const std::string source = velk_test::read_file(std::filesystem::path(VELK_UI_DIR) / file);
  if (source.empty()) return std::unexpected("cannot read ui/" + file.string());
  auto numbers = exported_numbers(source, name);
  if (!numbers) return std::unexpected("ui/" + file.string() + ": " + numbers.error());
  return numbers;
}

TEST(PageContract, ReadsTheArraysAsThePageWritesThem) {
  const struct {
    const char* what;
    const char* source;
    std::expected<Texts, std::string> expected;
  } cases[] = {
      {"typed, with comments and a trailing comma",
       "export const LISTS = 1;\nexport const LIST: readonly string[] = [\n  \"a b:\", // the first\n"
       "  /* \"not this\" */ \"c\",\n] as const;",
       Texts{"a b:", "c"}},
      {"empty", "export const LIST = [];", Texts{}},
      {"missing", "export const LISTS = [\"a\"];", std::unexpected("no `export const LIST` found")},
      {"not an array", "export const LIST = make([\"a\"]);",
       std::unexpected("`LIST` is not an array literal")},
      {"a name among the texts", "export const LIST = [\"a\", OTHER];",
       std::unexpected("entry 1 of `LIST` is not a plain double-quoted text")},
      {"an escape", "export const LIST = [\"a\\\"b\"];",
       std::unexpected("entry 0 of `LIST` is not a plain double-quoted text")},
      {"unfinished", "export const LIST = [\"a\",", std::unexpected("the array of `LIST` does not end")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exported_texts(c.source, "LIST"), c.expected);
  }
}

TEST(PageContract, ReadsTheObjectsAsThePageWritesThem) {
  const struct {
    const char* what;
    const char* source;
    std::expected<Numbers, std::string> expected;
  } cases[] = {
      {"with comments, a trailing comma and `as const`",
       "export const MAPS = {};\nexport const MAP = {\n  a: 1, // the first\n  /* b: 2, */ c_2:-30,\n"
       "  $d : 4\n} as const;",
       Numbers{{"a", 1}, {"c_2", -30}, {"$d", 4}}},
      {"empty", "export const MAP = {};", Numbers{}},
      {"missing", "export const MAPS = { a: 1 };", std::unexpected("no `export const MAP` found")},
      {"not an object", "export const MAP = [1];", std::unexpected("`MAP` is not an object literal")},
      {"a quoted key", "export const MAP = { a: 1, \"b\": 2 };",
       std::unexpected("entry 1 of `MAP` is not a plain `name: integer`")},
      {"a name as the value", "export const MAP = { a: OTHER };",
       std::unexpected("entry 0 of `MAP` is not a plain `name: integer`")},
      {"a fraction", "export const MAP = { a: 1.5 };",
       std::unexpected("entry 0 of `MAP` is not a plain `name: integer`")},
      {"an expression", "export const MAP = { a: 1 + 2 };",
       std::unexpected("entry 0 of `MAP` is not a plain `name: integer`")},
      {"a spread", "export const MAP = { ...OTHER };",
       std::unexpected("entry 0 of `MAP` is not a plain `name: integer`")},
      {"unfinished", "export const MAP = { a: 1,", std::unexpected("the object of `MAP` does not end")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exported_numbers(c.source, "MAP"), c.expected);
  }
}

TEST(PageContract, ThePageNamesTheCommandsOfTheTableInItsOrder) {
  Texts table;
  for (const auto& command : command_table()) table.emplace_back(command.name);
  const auto page = page_texts("src/bridge/commands.ts", "COMMAND_NAMES");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, table) << "COMMAND_NAMES in ui/src/bridge/commands.ts and the command table "
                             "(src/lib/handler/command_table.cpp) differ";
}

TEST(PageContract, ThePageStopsOnTheTextsTheProgramWritesInTheSameOrder) {
  const Texts native(std::begin(stop_texts::k_all), std::end(stop_texts::k_all));
  const auto page = page_texts("src/screens/dashboard/connect.ts", "STOP_TEXTS");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, native) << "STOP_TEXTS in ui/src/screens/dashboard/connect.ts and the list of "
                              "src/util/stop_texts.hpp differ";
}

TEST(PageContract, ThePageNumbersEachKindAsTheProgramDoes) {
  // The kind each of the page's names stands for.
  const std::map<std::string, vpn::VpnKind> kinds = {
      {"wireguard", vpn::VpnKind::wireguard},     {"shadowsocks", vpn::VpnKind::shadowsocks},
      {"openvpnUdp", vpn::VpnKind::openvpn},      {"openvpnTcp", vpn::VpnKind::openvpn},
      {"openconnect", vpn::VpnKind::openconnect},
  };
  const auto page = page_numbers("src/plans/vpn-types.ts", "VPN_TYPE");
  ASSERT_TRUE(page) << page.error();
  std::set<std::int64_t> on_page;
  for (const auto& [name, number] : *page) {
    SCOPED_TRACE("VPN_TYPE." + name + " = " + std::to_string(number));
    const auto kind = kinds.find(name);
    ASSERT_NE(kind, kinds.end()) << "a name this test does not know: say here which kind it stands for";
    const vpn::VpnKindRow& row = vpn::kind_row(kind->second);
    EXPECT_NE(std::ranges::find(row.vpn_types, number), row.vpn_types.end())
        << "the table of kinds (src/vpn/kinds.hpp) does not number " << row.display_name << " so";
    EXPECT_TRUE(on_page.insert(number).second) << "the page gives this number two names";
  }
  std::set<std::int64_t> native;
  for (const vpn::VpnKindRow& row : vpn::k_vpn_kinds)
    native.insert(row.vpn_types.begin(), row.vpn_types.end());
  EXPECT_EQ(on_page, native) << "VPN_TYPE in ui/src/plans/vpn-types.ts and the numbers of the table of kinds "
                                "(src/vpn/kinds.hpp) differ";
}

} // namespace
} // namespace velk_lib
