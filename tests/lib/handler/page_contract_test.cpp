// The two lists that the page and the desktop program both hold, compared
// across the two languages: the command names (the handler's table against
// `COMMAND_NAMES` in ui/src/bridge/commands.ts) and the error texts on which
// the page stops retrying a connect (util/stop_texts.hpp against
// `STOP_TEXTS` in ui/src/screens/dashboard/connect.ts). The page's sources
// are read as text, so neither side keeps a copy of the other's list.
#include <cctype>
#include <expected>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/handler/command_table.hpp"
#include "support/files.hpp"
#include "util/stop_texts.hpp"

namespace velk_lib {
namespace {

using Texts = std::vector<std::string>;

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The entries of the array literal of `export const NAME ... = [...]` in a
// TypeScript source, each a plain double-quoted text; blanks, commas and
// comments between them are skipped. Anything else in the array (a name, a
// spread, an escape) is refused rather than guessed at.
std::expected<Texts, std::string> exported_texts(std::string_view source, std::string_view name) {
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
  if (at == source.size() || source[at] != '[')
    return std::unexpected("`" + std::string(name) + "` is not an array literal");
  ++at;
  Texts texts;
  while (at < source.size()) {
    const char c = source[at];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      ++at;
    } else if (source.substr(at, 2) == "//") {
      at = source.find('\n', at);
    } else if (source.substr(at, 2) == "/*") {
      at = source.find("*/", at);
      if (at != std::string_view::npos) at += 2;
    } else if (c == ']') {
      return texts;
    } else if (c == '"') {
      const std::size_t end = source.find_first_of("\"\\\n", at + 1);
      if (end == std::string_view::npos || source[end] != '"')
        return std::unexpected("entry " + std::to_string(texts.size()) + " of `" + std::string(name) +
                               "` is not a plain double-quoted text");
      texts.emplace_back(source.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      return std::unexpected("entry " + std::to_string(texts.size()) + " of `" + std::string(name) +
                             "` is not a plain double-quoted text");
    }
  }
  return std::unexpected("the array of `" + std::string(name) + "` does not end");
}

std::expected<Texts, std::string> page_texts(const std::filesystem::path& file, std::string_view name) {
  const std::string source = velk_test::read_file(std::filesystem::path(VELK_UI_DIR) / file);
  if (source.empty()) return std::unexpected("cannot read ui/" + file.string());
  auto texts = exported_texts(source, name);
  if (!texts) return std::unexpected("ui/" + file.string() + ": " + texts.error());
  return texts;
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

} // namespace
} // namespace velk_lib
