#include "vpn/openvpn_profile_reader.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include <fmt/format.h>

namespace velk_lib::vpn::openvpn_profile {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces of a configuration text as openvpn reads them. The --config file is
// read with fgets: a piece ends after a line feed or at 255 bytes, and the
// rest of a longer line comes as the next piece. The text of a <connection>
// block goes through openvpn's buffer parser instead, which keeps 255 bytes
// of a longer line, drops the next two and goes on from there.
class PieceReader {
public:
  enum class Source { file, block };

  PieceReader(std::string_view text, Source source) : text_(text), source_(source) {}

  // A file piece keeps its line feed; a block piece has none.
  std::optional<std::string_view> next() {
    if (source_ == Source::file) {
      if (at_ >= text_.size()) return std::nullopt;
      const auto lf = text_.find('\n', at_);
      const auto line_end = lf == std::string_view::npos ? text_.size() : lf + 1;
      const auto size = std::min(line_end - at_, k_piece_size);
      const auto piece = text_.substr(at_, size);
      at_ += size;
      ++number_;
      return piece;
    }
    const auto start = at_;
    std::size_t kept = 0;
    bool ended = false;
    bool at_end = false;
    while (!ended) {
      at_end = at_ >= text_.size();
      const bool delimiter = at_end || text_[at_] == '\n' || text_[at_] == '\0';
      if (!at_end) ++at_;
      if (kept > k_piece_size) break; // the byte just read is lost
      ended = delimiter;
      if (!delimiter) ++kept;
    }
    const auto piece = text_.substr(start, std::min(kept, k_piece_size));
    if (at_end && piece.empty()) return std::nullopt;
    ++number_;
    return piece;
  }

  // openvpn's line number of the last piece.
  std::size_t number() const { return number_; }
  Source source() const { return source_; }

private:
  std::string_view text_;
  Source source_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};

// The words of one piece as openvpn's line parser splits them, or why it
// would stop at this line. A backslash outside single quotes escapes a
// backslash, a double quote or white space (anything else is an error);
// quotes group only where a word starts; "#" or ";" where a word would
// start begins a comment.
std::expected<std::vector<std::string>, std::string> words_of(std::string_view piece) {
  enum class State { between, plain, double_quoted, single_quoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::between;
  bool backslash = false;
  for (std::size_t i = 0; words.size() < k_max_words; ++i) {
    const char in = i < piece.size() ? piece[i] : '\0';
    const bool space = in == '\0' || is_ascii_space(in);
    char out = 0;
    if (!backslash && in == '\\' && state != State::single_quoted) {
      backslash = true;
    } else {
      bool done = false;
      switch (state) {
        case State::between:
          if (space) break;
          if (in == '#' || in == ';') return words;
          if (!backslash && in == '"')
            state = State::double_quoted;
          else if (!backslash && in == '\'')
            state = State::single_quoted;
          else {
            out = in;
            state = State::plain;
          }
          break;
        case State::plain:
          if (!backslash && space)
            done = true;
          else
            out = in;
          break;
        case State::double_quoted:
          if (!backslash && in == '"')
            done = true;
          else
            out = in;
          break;
        case State::single_quoted:
          if (in == '\'')
            done = true;
          else
            out = in;
          break;
      }
      if (done) {
        words.push_back(std::move(word));
        word.clear();
        state = State::between;
      }
      if (backslash && out != 0 && out != '\\' && out != '"' && !is_ascii_space(out)) {
        return std::unexpected(
            std::string("has a backslash before a character other than \\, \" or white space"));
      }
      backslash = false;
    }
    if (out != 0) word += out;
    if (in == '\0') break;
  }
  if (state == State::double_quoted || state == State::single_quoted) {
    return std::unexpected(std::string("has no closing quotation mark"));
  }
  if (state != State::between) return std::unexpected(std::string("ends inside a word"));
  return words;
}

// "<ca>" -> "ca" when the word is a whole inline tag as openvpn takes it.
std::optional<std::string> inline_tag(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  const auto& word = words[0];
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return word.substr(1, word.size() - 2);
}

// Reads the data of an inline block up to its closing piece; what openvpn
// would hand the option. Without a closing piece openvpn stops with an
// error, and so none.
std::optional<std::string> block_data(PieceReader& reader, std::string_view tag) {
  const std::string close = fmt::format("</{}>", tag);
  std::string data;
  while (auto piece = reader.next()) {
    auto start = piece->begin();
    while (start != piece->end() && is_ascii_space(*start)) ++start;
    if (std::string_view(start, piece->end()).starts_with(close)) return data;
    data += *piece;
    if (reader.source() == PieceReader::Source::block && piece->size() < k_piece_size) data += '\n';
  }
  return std::nullopt;
}

struct Block {
  std::size_t index = 0;
  std::size_t line = 0;
};

// Reads one text (the file, or a connection block's data) into `reading`.
// False when openvpn stops reading altogether.
bool read_text(std::string_view text, PieceReader::Source source, std::optional<Block> block,
               std::size_t& blocks, Reading& reading) {
  const auto where = block ? fmt::format(" of the connection block at line {}", block->line) : std::string();
  PieceReader reader(text, source);
  while (auto piece = reader.next()) {
    const auto place = fmt::format("line {}{}", reader.number(), where);
    if (source == PieceReader::Source::file && piece->size() == k_piece_size && piece->back() != '\n') {
      reading.error = fmt::format("{} is longer than {} characters", place, k_piece_size - 1);
      return false;
    }
    // openvpn skips a byte-order mark at the start of its configuration.
    auto line = *piece;
    if (source == PieceReader::Source::file && reader.number() == 1 && line.starts_with("\xEF\xBB\xBF")) {
      line.remove_prefix(3);
    }
    auto words = words_of(line);
    if (!words) {
      reading.error = fmt::format("{} {}", place, words.error());
      return false;
    }
    if (words->empty()) continue;
    if (words->front().starts_with("--")) words->front().erase(0, 2);
    Directive directive;
    directive.line = reader.number();
    directive.piece = std::string(*piece);
    if (block) {
      directive.block = block->index;
      directive.block_line = block->line;
    }
    auto tag = inline_tag(*words);
    if (!tag) {
      directive.words = std::move(*words);
      reading.directives.push_back(std::move(directive));
      continue;
    }
    directive.words = {*tag};
    directive.is_inline = true;
    auto data = block_data(reader, *tag);
    directive.data = data;
    reading.directives.push_back(std::move(directive));
    if (!data) {
      reading.unclosed_block = true;
      return block.has_value(); // at the top openvpn stops here
    }
    // A connection block at the top holds directives again.
    if (*tag == "connection" && !block) {
      // The block's place is the line of its "<connection>", not of its end.
      const Block inner{blocks++, reading.directives.back().line};
      if (!read_text(*data, PieceReader::Source::block, inner, blocks, reading)) return false;
    }
  }
  return true;
}

} // namespace

Reading read_config(std::string_view file) {
  Reading reading;
  std::size_t blocks = 0;
  (void)read_text(file, PieceReader::Source::file, std::nullopt, blocks, reading);
  return reading;
}

std::vector<std::string_view> profile_lines(std::string_view profile) {
  std::vector<std::string_view> lines;
  while (!profile.empty()) {
    const auto lf = profile.find('\n');
    auto line = profile.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    profile.remove_prefix(lf + 1);
  }
  return lines;
}

std::string as_config_file(std::string_view profile) {
  std::string file;
  for (const auto line : profile_lines(profile)) {
    file += line;
    file += '\n';
  }
  return file;
}

std::vector<Remote> remotes(const Reading& reading) {
  // openvpn runs no profile it cannot read to its end.
  if (reading.error || reading.unclosed_block) return {};
  struct Entry {
    std::optional<std::string> host;
    std::optional<std::string> port;
  };
  std::optional<std::string> port; // the `port`/`rport` in effect at the top
  std::vector<Entry> top;
  std::vector<Entry> blocks;
  for (const auto& d : reading.directives) {
    if (d.is_inline) {
      // A connection block starts with the settings in effect before it.
      if (!d.block && d.words[0] == "connection" && d.data) blocks.push_back(Entry{std::nullopt, port});
      continue;
    }
    const auto& name = d.words[0];
    const bool is_port = (name == "port" || name == "rport") && d.words.size() >= 2;
    const bool is_remote = name == "remote" && d.words.size() >= 2;
    if (d.block) {
      if (*d.block >= blocks.size()) continue;
      auto& entry = blocks[*d.block];
      if (is_port) entry.port = d.words[1];
      if (is_remote) {
        entry.host = d.words[1];
        if (d.words.size() >= 3) entry.port = d.words[2];
      }
      continue;
    }
    if (is_port) port = d.words[1];
    if (is_remote) {
      top.push_back(Entry{d.words[1], d.words.size() >= 3 ? std::optional(d.words[2]) : std::nullopt});
    }
  }
  std::vector<Remote> found;
  if (!blocks.empty()) {
    for (const auto& entry : blocks) {
      if (entry.host) found.push_back(Remote{*entry.host, entry.port.value_or(std::string(k_default_port))});
    }
    return found;
  }
  for (const auto& entry : top) {
    found.push_back(Remote{*entry.host, entry.port.value_or(port.value_or(std::string(k_default_port)))});
  }
  return found;
}

std::string_view line_text(const Directive& directive) {
  std::string_view text = directive.piece;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

} // namespace velk_lib::vpn::openvpn_profile
