// The one reader of OpenVPN profiles: it reads a profile the way openvpn
// reads its --config file, so that what it sees as directives, comments and
// inline data is exactly what openvpn will act on. Lines come in pieces of
// at most 255 bytes, words are split at ASCII white space only (openvpn runs
// in the C locale), quotes and backslashes follow openvpn's rules, an inline
// block starts only on a line whose one word is "<tag>" and ends at the
// first piece that starts, after ASCII white space, with "</tag>", and the
// text of a <connection> block is read again as directives.
//
// The profile check of the engine, the desktop side's profile assembly and
// the kill switch's server addresses all read profiles through it.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::vpn::openvpn_profile {

inline constexpr std::size_t k_piece_size = 255; // what one read of openvpn's 256-byte line buffer holds
inline constexpr std::size_t k_max_words = 16;   // openvpn ignores the words after these
inline constexpr std::string_view k_default_port = "1194";

struct Directive {
  // The words, name first with a leading "--" removed; for an inline block
  // its tag alone ("ca" for "<ca>").
  std::vector<std::string> words;
  bool is_inline = false;
  // An inline block's data as openvpn hands it to the option; none for a
  // line, and for a block without its closing piece (openvpn stops there).
  std::optional<std::string> data;
  std::size_t line = 0; // openvpn's line number, within its connection block for the block's directives
  std::string piece;    // the piece it was read from, as the text holds it (a file piece keeps its line feed)
  // The <connection> block it stands in, counted from 0 in reading order;
  // none at the top. A block's own directive stands at the top and its
  // directives follow it.
  std::optional<std::size_t> block;
  std::size_t block_line = 0; // the line of that block's "<connection>"
};

struct Reading {
  // Every directive openvpn reads, in its order, up to where it stops.
  std::vector<Directive> directives;
  // Why openvpn stops at a line it cannot read, with its place, e.g.
  // "line 3 has no closing quotation mark" or "line 2 of the connection
  // block at line 5 ends inside a word". The directives end before it.
  std::optional<std::string> error;
  // An inline block has no closing piece: at the top openvpn stops there
  // (the directives end with that block, without data); in a connection
  // block reading goes on after the block.
  bool unclosed_block = false;
};

// The text as openvpn reads it from its --config file.
Reading read_config(std::string_view file);

// The lines of a profile: split at line feeds, a carriage return before the
// line feed dropped, a last line without a line feed counted, no empty line
// after a final line feed.
std::vector<std::string_view> profile_lines(std::string_view profile);

// The file openvpn reads for a profile: the same lines, each ended by a
// line feed, without the carriage returns before them.
std::string as_config_file(std::string_view profile);

// A server openvpn tries: the host of a `remote` and its port as openvpn
// takes it (the remote's own, else the `port` or `rport` in effect, else
// 1194). The port is text, as openvpn keeps it.
struct Remote {
  std::string host;
  std::string port;
  bool operator==(const Remote&) const = default;
};

// "host:port", for test output.
inline void PrintTo(const Remote& remote, std::ostream* out) { *out << remote.host << ':' << remote.port; }

// The remotes openvpn tries, in its order. With <connection> blocks these
// are the blocks' remotes (the last `remote` of each, with the block's
// `port`/`rport`, which start as those in effect before the block) and the
// `remote`s at the top are not used; without blocks, each `remote` at the
// top, with the `port`/`rport` given last in the profile. A profile openvpn
// cannot read to its end (an unreadable line, an inline block without its
// end) gives none. A `remote` without a host is passed over, and so is a
// block without a `remote` (openvpn refuses such a profile when it checks
// its options, and then tries nothing).
std::vector<Remote> remotes(const Reading& reading);

// The text of a directive's piece without its line end.
std::string_view line_text(const Directive& directive);

} // namespace velk_lib::vpn::openvpn_profile
