// The reader of OpenVPN profiles: how it splits a profile into directives,
// and which remotes openvpn tries. The peer suite of the OpenVPN tunnel holds
// the remotes against the real openvpn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn/openvpn_profile_reader.hpp"

namespace {

namespace reader = velk_lib::vpn::openvpn_profile;

// A directive as "name|word|...", "<tag>=DATA" for an inline block ("<tag>"
// without data when it has no end), "[N]" after it inside connection block N.
std::vector<std::string> shown(const reader::Reading& reading) {
  std::vector<std::string> out;
  for (const auto& d : reading.directives) {
    std::string text;
    if (d.is_inline) {
      text = "<" + d.words[0] + ">";
      if (d.data) text += "=" + *d.data;
    } else {
      for (const auto& word : d.words) text += (text.empty() ? "" : "|") + word;
    }
    if (d.block) text += "[" + std::to_string(*d.block) + "]";
    out.push_back(text);
  }
  return out;
}

TEST(OpenVpnProfileReader, ReadsDirectivesAsOpenvpnDoes) {
  const std::string long_word(300, 'x');
  const struct {
    std::string file;
    std::vector<std::string> directives;
    std::string error; // "" for none
    bool unclosed = false;
  } rows[] = {
      {"client\n\n  # comment\n; comment\ndev tun # trailing\n", {"client", "dev|tun"}, ""},
      {"--remote a 1194\n\xEF\xBB\xBFverb 3\n", {"remote|a|1194", "\xEF\xBB\xBFverb|3"}, ""},
      {"\xEF\xBB\xBFverb 3\n", {"verb|3"}, ""},
      {"remote \"a b\" 'c\\d' e\\ f \\\"g\n", {"remote|a b|c\\d|e f|\"g"}, ""},
      {"a\"b\" c#d\n", {"a\"b\"|c#d"}, ""},
      {"remote\ta\v1194\r\n", {"remote|a|1194"}, ""},
      {"remote \xC2\xA0"
       "a\n",
       {"remote|\xC2\xA0"
        "a"},
       ""},
      {"w 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", {"w|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15"}, ""},
      {"verb 3\nremote \"a\n", {"verb|3"}, "line 2 has no closing quotation mark"},
      {"remote a\\b\n", {}, "line 1 has a backslash before a character other than \\, \" or white space"},
      {"x\n" + long_word + "\n", {"x"}, "line 2 is longer than 254 characters"},
      {"<ca>\nAAAA\n  </ca> trailing\nverb 3\n", {"<ca>=AAAA\n", "verb|3"}, ""},
      {"<ca>\nAAAA\n\xC2\xA0</ca>\n", {"<ca>"}, "", true},
      {"<ca> x\n", {"<ca>|x"}, ""},
      {"<connection>\nremote a 1194\n--port 5\n</connection>\n<connection>\nremote b\n</connection>\nverb "
       "3\n",
       {"<connection>=remote a 1194\n--port 5\n", "remote|a|1194[0]", "port|5[0]", "<connection>=remote b\n",
        "remote|b[1]", "verb|3"},
       ""},
      // In a block a longer line keeps 255 bytes, the next two are lost.
      {"<connection>\n" + std::string(255, 'y') + "ZZremote a\n</connection>\n",
       {"<connection>=" + std::string(255, 'y') + "ZZremote a\n", std::string(255, 'y') + "[0]",
        "remote|a[0]"},
       ""},
      {"<connection>\nremote \"a\n</connection>\nverb 3\n",
       {"<connection>=remote \"a\n"},
       "line 1 of the connection block at line 1 has no closing quotation mark"},
      // A block without its end stops openvpn at the top, not in a connection block.
      {"<connection>\n<ca>\nA\n</connection>\nverb 3\n",
       {"<connection>=<ca>\nA\n", "<ca>[0]", "verb|3"},
       "",
       true},
      {"<connection>\n<connection>\nremote a\n</connection>\n</connection>\n",
       {"<connection>=<connection>\nremote a\n", "<connection>[0]", "</connection>"},
       "",
       true},
  };
  for (const auto& row : rows) {
    const auto reading = reader::read_config(row.file);
    EXPECT_EQ(shown(reading), row.directives) << row.file;
    EXPECT_EQ(reading.error.value_or(""), row.error) << row.file;
    EXPECT_EQ(reading.unclosed_block, row.unclosed) << row.file;
  }
}

TEST(OpenVpnProfileReader, LinesAndFileOfAProfile) {
  EXPECT_EQ(reader::profile_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(reader::profile_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(reader::as_config_file("a\r\nb\r\r\nc"), "a\nb\r\nc\n");
  EXPECT_EQ(reader::as_config_file(""), "");
  const auto reading = reader::read_config("  remote a 1\r\n");
  ASSERT_EQ(reading.directives.size(), 1u);
  EXPECT_EQ(reader::line_text(reading.directives[0]), "  remote a 1");
}

TEST(OpenVpnProfileReader, RemotesOpenvpnTries) {
  using R = reader::Remote;
  const struct {
    std::string profile;
    std::vector<R> remotes;
  } rows[] = {
      {"client\nremote a\nremote b 99 tcp\n", {{"a", "1194"}, {"b", "99"}}},
      // At the top the port given last counts, also after the remote.
      {"remote a\nremote b 99\nport 1300\nrport 1400\n", {{"a", "1400"}, {"b", "99"}}},
      {"rport 1400\nport 1300\nremote a\n", {{"a", "1300"}}},
      // With connection blocks the remotes at the top are not used.
      {"remote a\n<connection>\nremote b\n</connection>\nremote c\n", {{"b", "1194"}}},
      // A block starts with the port in effect before it; its last remote counts.
      {"port 1300\n<connection>\nremote b\n</connection>\nrport 1500\n<connection>\nremote c\nremote d 5\n"
       "</connection>\n<connection>\nremote e\n</connection>\nport 9\n",
       {{"b", "1300"}, {"d", "5"}, {"e", "1500"}}},
      {"<connection>\nremote b 7\nport 44\n</connection>\n", {{"b", "44"}}},
      // What a split on "remote " lines reads otherwise.
      {"remote\tb\n--remote c\nremote \"d\" 1195\nremote e abc\n",
       {{"b", "1194"}, {"c", "1194"}, {"d", "1195"}, {"e", "abc"}}},
      {"# remote x\n;remote y\nremote\n<ca>\nremote z\n</ca>\nremotes w\n", {}},
      // openvpn runs no profile it cannot read to its end.
      {"remote a\nremote \"b\n", {}},
      {"remote a\n<ca>\nA\n", {}},
      {"<connection>\nremote a\n<ca>\nA\n</connection>\n", {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(reader::remotes(reader::read_config(row.profile)), row.remotes) << row.profile;
  }
}

} // namespace
