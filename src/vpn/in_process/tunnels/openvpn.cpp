#include "vpn/in_process/tunnels/openvpn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/net_addr.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/supervision/pidfile.hpp"

namespace velk_lib::vpn::in_process::openvpn {

namespace {

constexpr std::string_view k_prefix = "VPN(ovpn): ";

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  return *log;
}

std::atomic<std::uint64_t> g_folder_seq{0};

// ---- profile check -----------------------------------------------------
//
// The check reads the profile the way openvpn reads its --config file, so
// that what it sees as directives, comments and inline data is exactly what
// openvpn will act on: lines come in pieces of at most 255 bytes, words are
// split at ASCII white space only (openvpn runs in the C locale), quotes and
// backslashes follow openvpn's rules, and an inline block starts only on a
// line whose one word is "<tag>" and ends at the first piece that starts,
// after ASCII white space, with "</tag>".

// The directives a profile may hold: what a provider's client profile uses
// for the connection, its transport, TLS and ciphers, compression, timers,
// routes and logging. None of them runs a program, loads code, writes a file,
// reads a file of this computer or hands openvpn's control to anyone else;
// every directive that takes a file is admitted only in its inline form,
// with the file's content in the profile. Anything else is refused.
enum class Form {
  words,           // a line of words, none of them a file name
  inline_only,     // an inline block only: the line form names a file
  words_or_inline, // either; neither names a file
  connection,      // a <connection> block at the top, whose lines are checked again
};

struct Admitted {
  std::string_view name;
  Form form;
};

constexpr Admitted k_admitted[] = {
    // client mode, device, transport and servers
    {"client", Form::words},
    {"pull", Form::words},
    {"tls-client", Form::words},
    {"dev", Form::words},
    {"dev-type", Form::words},
    {"topology", Form::words},
    {"proto", Form::words},
    {"remote", Form::words},
    {"remote-random", Form::words},
    {"remote-random-hostname", Form::words},
    {"port", Form::words},
    {"rport", Form::words},
    {"lport", Form::words},
    {"bind", Form::words},
    {"nobind", Form::words},
    {"float", Form::words},
    {"resolv-retry", Form::words},
    {"connect-retry", Form::words},
    {"connect-retry-max", Form::words},
    {"connect-timeout", Form::words},
    {"server-poll-timeout", Form::words},
    {"explicit-exit-notify", Form::words},
    {"connection", Form::connection},
    // proxies: a credentials file is refused (see check_option())
    {"http-proxy", Form::words},
    {"http-proxy-option", Form::words},
    {"http-proxy-user-pass", Form::inline_only},
    {"socks-proxy", Form::words},
    // certificates and keys
    {"ca", Form::inline_only},
    {"cert", Form::inline_only},
    {"key", Form::inline_only},
    {"extra-certs", Form::inline_only},
    {"pkcs12", Form::inline_only},
    {"crl-verify", Form::inline_only},
    {"secret", Form::inline_only},
    {"tls-auth", Form::inline_only},
    {"tls-crypt", Form::inline_only},
    {"tls-crypt-v2", Form::inline_only},
    {"key-direction", Form::words},
    {"verify-hash", Form::words_or_inline},
    {"peer-fingerprint", Form::words_or_inline},
    // checks of the server's certificate, TLS and cipher choices
    {"remote-cert-tls", Form::words},
    {"remote-cert-ku", Form::words},
    {"remote-cert-eku", Form::words},
    {"verify-x509-name", Form::words},
    {"tls-version-min", Form::words},
    {"tls-version-max", Form::words},
    {"tls-cipher", Form::words},
    {"tls-ciphersuites", Form::words},
    {"tls-groups", Form::words},
    {"tls-cert-profile", Form::words},
    {"cipher", Form::words},
    {"data-ciphers", Form::words},
    {"data-ciphers-fallback", Form::words},
    {"ncp-ciphers", Form::words},
    {"auth", Form::words},
    {"tls-timeout", Form::words},
    {"tls-exit", Form::words},
    {"hand-window", Form::words},
    {"tran-window", Form::words},
    {"reneg-sec", Form::words},
    {"reneg-bytes", Form::words},
    {"reneg-pkts", Form::words},
    {"replay-window", Form::words},
    // compression
    {"comp-lzo", Form::words},
    {"compress", Form::words},
    {"allow-compression", Form::words},
    {"comp-noadapt", Form::words},
    // keepalive and restarts
    {"keepalive", Form::words},
    {"ping", Form::words},
    {"ping-restart", Form::words},
    {"ping-exit", Form::words},
    {"ping-timer-rem", Form::words},
    {"persist-key", Form::words},
    {"persist-tun", Form::words},
    {"persist-remote-ip", Form::words},
    {"persist-local-ip", Form::words},
    // logging
    {"verb", Form::words},
    {"mute", Form::words},
    {"mute-replay-warnings", Form::words},
    // routes, DNS settings and what the server may push
    {"route", Form::words},
    {"route-ipv6", Form::words},
    {"route-gateway", Form::words},
    {"route-ipv6-gateway", Form::words},
    {"route-metric", Form::words},
    {"route-delay", Form::words},
    {"route-method", Form::words},
    {"route-nopull", Form::words},
    {"redirect-gateway", Form::words},
    {"block-ipv6", Form::words},
    {"block-outside-dns", Form::words},
    {"dhcp-option", Form::words},
    {"pull-filter", Form::words},
    // the link: packet sizes, buffers, I/O
    {"tun-mtu", Form::words},
    {"tun-mtu-extra", Form::words},
    {"link-mtu", Form::words},
    {"mssfix", Form::words},
    {"fragment", Form::words},
    {"mtu-disc", Form::words},
    {"sndbuf", Form::words},
    {"rcvbuf", Form::words},
    {"fast-io", Form::words},
    {"tun-ipv6", Form::words},
    // how openvpn takes its options and credentials; the arguments of
    // script-security, setenv and auth-user-pass are checked (see check_option())
    {"ignore-unknown-option", Form::words},
    {"disable-occ", Form::words},
    {"setenv", Form::words},
    {"script-security", Form::words},
    {"auth-nocache", Form::words},
    {"auth-retry", Form::words},
    {"auth-user-pass", Form::words},
};

constexpr std::string_view k_credentials_directive = "auth-user-pass";

constexpr std::size_t k_piece_size = 255; // what one read of openvpn's 256-byte line buffer holds
constexpr std::size_t k_max_words = 16;   // openvpn ignores the words after these

const Admitted* admitted(std::string_view name) {
  // openvpn matches names exactly, and so does the table.
  const auto* found = std::find_if(std::begin(k_admitted), std::end(k_admitted),
                                   [&](const Admitted& entry) { return entry.name == name; });
  return found == std::end(k_admitted) ? nullptr : found;
}

std::string refused_text(std::string_view directive) {
  return fmt::format(
      "OpenVPN profile refused: directive \"{}\" is not allowed (it is not one of the client settings "
      "this app accepts)",
      directive);
}

std::string inline_only_text(std::string_view directive) {
  return fmt::format(
      "OpenVPN profile refused: directive \"{0}\" is not allowed with a file name (it reads a file of this "
      "computer; give the content inline, as <{0}> ... </{0}>)",
      directive);
}

std::string file_refused_text(std::string_view directive) {
  return fmt::format(
      "OpenVPN profile refused: directive \"{}\" is not allowed with a file name (it sends a file of "
      "this computer to another host)",
      directive);
}

std::string credentials_text() {
  return fmt::format(
      "OpenVPN profile refused: directive \"{0}\" is not allowed in this form (only a line \"{0}\" "
      "alone, which gets the account's user name and password)",
      k_credentials_directive);
}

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

// Where an option stands and what it must agree with.
struct Context {
  bool in_connection = false; // inside a <connection> block
  std::string_view line;      // the piece it was read from, as the profile holds it
  // The credentials file of the written profile: then only our own line
  // "auth-user-pass FILE" is admitted; without it, only the bare line
  // rewrite_profile() replaces.
  std::optional<std::string_view> own_credentials;
};

// The error text when one option (its words, name first; an inline block's
// tag alone) is refused.
std::optional<std::string> check_option(const std::vector<std::string>& words, bool is_inline,
                                        const Context& context) {
  if (words.empty()) return std::nullopt;
  const std::string& name = words[0];
  const Admitted* entry = admitted(name);
  if (entry == nullptr) return refused_text(is_inline ? fmt::format("<{}>", name) : name);
  if (name == k_credentials_directive) {
    // Our own credentials line is the only one: the bare line is replaced by
    // it, exactly where rewrite_profile() replaces it, and any other form
    // (a file name, inline data, a connection block) is refused.
    bool ours = false;
    if (!is_inline && !context.in_connection) {
      ours = context.own_credentials
                 ? words.size() == 2 && words[1] == *context.own_credentials
                 : words.size() == 1 && text::trim(context.line) == k_credentials_directive;
    }
    if (!ours) return credentials_text();
  }
  switch (entry->form) {
    case Form::words:
      if (is_inline) return refused_text(fmt::format("<{}>", name));
      break;
    case Form::inline_only:
      if (!is_inline) return inline_only_text(name);
      break;
    case Form::words_or_inline:
      break;
    case Form::connection:
      // openvpn takes a connection block only inline, and not inside another.
      if (!is_inline || context.in_connection) return refused_text(is_inline ? "<connection>" : name);
      break;
  }
  // "http-proxy HOST PORT FILE" and "socks-proxy HOST PORT FILE" send the
  // file's two lines to the proxy as its user name and password; "auto" and
  // "auto-nct" only choose how to ask for them.
  if (name == "socks-proxy" && words.size() >= 4) return file_refused_text(name);
  if (name == "http-proxy" && words.size() >= 4 && words[3] != "auto" && words[3] != "auto-nct") {
    return file_refused_text(name);
  }
  if (name == "script-security") {
    // 0 and 1 run no scripts; anything else (or a level we cannot read) could.
    if (words.size() < 2 || (words[1] != "0" && words[1] != "1")) {
      return fmt::format(
          "OpenVPN profile refused: directive \"script-security {}\" is not allowed (it lets "
          "openvpn run scripts)",
          words.size() < 2 ? std::string() : words[1]);
    }
  }
  // "setenv opt NAME ..." makes openvpn apply NAME as an option of its own.
  if (name == "setenv" && words.size() >= 2 && text::ascii_lower(words[1]) == "opt") {
    return std::string(
        "OpenVPN profile refused: directive \"setenv opt\" is not allowed (it makes openvpn apply the "
        "directive that follows)");
  }
  return std::nullopt;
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

// `where` follows the line number in error texts ("" at the top).
std::optional<std::string> check_text(std::string_view text, PieceReader::Source source,
                                      std::string_view where, const Context& outer) {
  PieceReader reader(text, source);
  while (auto piece = reader.next()) {
    const auto place = fmt::format("line {}{}", reader.number(), where);
    if (source == PieceReader::Source::file && piece->size() == k_piece_size && piece->back() != '\n') {
      return fmt::format("OpenVPN profile refused: {} is longer than {} characters", place, k_piece_size - 1);
    }
    // openvpn skips a byte-order mark at the start of its configuration.
    auto line = *piece;
    if (source == PieceReader::Source::file && reader.number() == 1 && line.starts_with("\xEF\xBB\xBF")) {
      line.remove_prefix(3);
    }
    auto words = words_of(line);
    if (!words) return fmt::format("OpenVPN profile refused: {} {}", place, words.error());
    if (!words->empty() && words->front().starts_with("--")) words->front().erase(0, 2);
    Context context = outer;
    context.line = *piece;
    auto tag = inline_tag(*words);
    if (!tag) {
      if (auto refused = check_option(*words, false, context)) return refused;
      continue;
    }
    if (auto refused = check_option({*tag}, true, context)) return refused;
    const auto data = block_data(reader, *tag);
    if (!data) return std::nullopt; // openvpn stops here: the block has no end
    // A connection block holds options again.
    if (*tag == "connection") {
      const auto inner = fmt::format(" of the connection block at {}", place);
      Context block = outer;
      block.in_connection = true;
      if (auto refused = check_text(*data, PieceReader::Source::block, inner, block)) return refused;
    }
  }
  return std::nullopt;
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

} // namespace

std::optional<std::string> refused_directive(std::string_view profile) {
  if (profile.find('\0') != std::string_view::npos) {
    return std::string("OpenVPN profile refused: it contains a NUL character");
  }
  // What openvpn reads is the file prepare() writes: the same lines, each
  // ended by a line feed, without the carriage returns before them.
  std::string file;
  for (const auto line : profile_lines(profile)) {
    file += line;
    file += '\n';
  }
  return check_text(file, PieceReader::Source::file, "", Context{});
}

std::optional<std::pair<std::string, std::string>> v4_addr_mask(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(cidr.substr(0, slash));
  if (const auto ip = net::parse_ip(address); !ip || !ip->is_v4()) return std::nullopt;
  const auto prefix = text::parse_int<std::uint32_t>(cidr.substr(slash + 1));
  if (!prefix || *prefix > 32) return std::nullopt;
  const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  return std::pair{
      address, fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff)};
}

std::string rewrite_profile(std::string_view profile, const std::filesystem::path& auth_file,
                            const SplitRoutes& routes) {
  const std::string credentials = "auth-user-pass " + auth_file.string();
  std::string out;
  bool replaced = false;
  for (const auto line : profile_lines(profile)) {
    if (text::trim(line) == "auth-user-pass") {
      out += credentials;
      replaced = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  if (!replaced) {
    out += credentials;
    out += '\n';
  }

  std::vector<std::string> split;
  if (routes.full_tunnel) {
    for (const auto& cidr : routes.exclude_v4) {
      if (auto am = v4_addr_mask(cidr)) {
        split.push_back(fmt::format("route {} {} net_gateway", am->first, am->second));
      } else {
        logger().warn("{}skipping malformed bypass CIDR '{}'", k_prefix, cidr);
      }
    }
  } else {
    split.emplace_back("route-nopull");
    for (const auto& cidr : routes.include_v4) {
      if (auto am = v4_addr_mask(cidr)) {
        split.push_back(fmt::format("route {} {} vpn_gateway", am->first, am->second));
      } else {
        logger().warn("{}skipping malformed tunnel CIDR '{}'", k_prefix, cidr);
      }
    }
  }
  if (!routes.exclude_v6.empty() || !routes.include_v6.empty()) {
    logger().warn("{}IPv6 split rules present but not applied (IPv4-only profiles)", k_prefix);
  }
  if (!split.empty()) {
    logger().info("{}applying split ({} mode, {} bypass / {} tunnel v4 route(s))", k_prefix,
                  routes.full_tunnel ? "exclude" : "include", routes.exclude_v4.size(),
                  routes.include_v4.size());
    for (const auto& line : split) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::string resolve_binary() {
  auto [chosen, rejected] = supervisor::resolve_program("openvpn", "VELKVPN_OPENVPN_BIN");
  if (rejected)
    logger().warn("{}VELKVPN_OPENVPN_BIN=\"{}\" does not exist; falling back", k_prefix, *rejected);
  logger().info("{}using binary \"{}\"", k_prefix, chosen);
  return chosen;
}

std::expected<Prepared, std::string> prepare(const OpenVpnConfig& config, const SplitRoutes& routes) {
  if (auto refused = refused_directive(config.config)) return std::unexpected(*refused);
  const auto program = resolve_binary();
  auto folder = supervisor::make_private_dir(k_folder_prefix, g_folder_seq.fetch_add(1));
  if (!folder) return std::unexpected(folder.error());
  // A preparation that fails after this point takes its folder (and any
  // credentials already written into it) away again.
  struct RemoveUnlessKept {
    std::filesystem::path folder;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      if (auto error = supervisor::remove_tree(folder))
        logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
    }
  } cleanup{*folder};
  const auto profile_path = *folder / "client.ovpn";
  const auto auth_path = *folder / "auth.txt";

  const auto profile = rewrite_profile(config.config, auth_path, routes);
  // What openvpn will read passes the same check, with our own credentials
  // line in place of the bare one.
  Context written;
  written.own_credentials = auth_path.native();
  if (auto refused = check_text(profile, PieceReader::Source::file, "", written))
    return std::unexpected(*refused);
  {
    std::ofstream out(profile_path, std::ios::binary | std::ios::trunc);
    out << profile;
    out.flush();
    if (!out) return std::unexpected(fmt::format("write profile: {}", std::strerror(errno)));
  }
  {
    const int fd = ::open(auth_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(errno)));
    const std::string content = config.username + "\n" + config.password + "\n";
    std::size_t done = 0;
    int error = 0;
    while (done < content.size()) {
      const auto n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(error)));
  }

  Prepared prepared;
  prepared.command.program = program;
  prepared.command.args = {"--config", profile_path.string(), "--auth-nocache", "--verb", "3"};
  prepared.command.cwd = *folder;
  prepared.undo.push(UndoStep([folder = *folder] {
    if (auto error = supervisor::remove_tree(folder))
      logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
  }));
  cleanup.keep = true;
  return prepared;
}

namespace {

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_v4_address(std::string_view text) {
  const auto ip = net::parse_ip(text);
  return ip && ip->is_v4();
}

} // namespace

std::string_view log_message(std::string_view line) {
  // "YYYY-MM-DD HH:MM:SS "
  constexpr std::size_t stamp = 20;
  if (line.size() < stamp) return line;
  const auto s = line.substr(0, stamp);
  const bool stamped = digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' &&
                       digits(s.substr(8, 2)) && s[10] == ' ' && digits(s.substr(11, 2)) && s[13] == ':' &&
                       digits(s.substr(14, 2)) && s[16] == ':' && digits(s.substr(17, 2)) && s[19] == ' ';
  return stamped ? line.substr(stamp) : line;
}

bool Judge::on_line(std::string_view line) {
  if (last_lines_.size() == k_last_lines) last_lines_.pop_front();
  last_lines_.emplace_back(line);
  // Readiness and the device count only in openvpn's own messages, whole:
  // what a server pushes ("echo") is logged too, inside a line of its own
  // ("ECHO-PULL:msg ...", "PUSH: Received control message: '...'").
  const auto message = log_message(line);
  // "TUN/TAP device tun0 opened": the device the kill switch must let through
  // (once the supervisor has confirmed the program holds it).
  constexpr std::string_view opened_head = "TUN/TAP device ", opened_tail = " opened";
  if (message.starts_with(opened_head) && message.ends_with(opened_tail) &&
      message.size() > opened_head.size() + opened_tail.size()) {
    const auto name =
        message.substr(opened_head.size(), message.size() - opened_head.size() - opened_tail.size());
    if (name.find(' ') == std::string_view::npos) device_ = name;
  }
  // "UDPv4 link remote: [AF_INET]10.77.2.2:1194": the server's address.
  std::string_view address;
  for (std::string_view mark : {"UDPv4 link remote: [AF_INET]", "TCPv4_CLIENT link remote: [AF_INET]"}) {
    if (message.starts_with(mark)) address = message.substr(mark.size());
  }
  if (!address.empty()) {
    address = address.substr(0, address.rfind(':'));
    if (is_v4_address(address) && std::find(remotes_.begin(), remotes_.end(), address) == remotes_.end())
      remotes_.emplace_back(address);
  }
  // "net_route_v4_add: 10.77.2.2/32 via 10.77.1.1 dev [NULL] table 0 metric -1"
  constexpr std::string_view route_head = "net_route_v4_add: ";
  // A route that was there already ("File exists") is not openvpn's: the
  // failure follows its add line.
  if (route_just_added_ && (message.starts_with("NOTE: Linux route add command failed") ||
                            message.starts_with("ERROR: Linux route add command failed"))) {
    server_routes_.pop_back();
    route_just_added_ = false;
  }
  if (message.starts_with(route_head)) {
    route_just_added_ = false;
    const auto words = text::split_whitespace(message.substr(route_head.size()));
    if (words.size() >= 3 && words[1] == "via" && words[0].ends_with("/32")) {
      const auto destination = words[0].substr(0, words[0].size() - 3);
      supervisor::ServerRoute route{std::string(words[0]), std::string(words[2])};
      if (is_v4_address(words[2]) &&
          std::find(remotes_.begin(), remotes_.end(), destination) != remotes_.end() &&
          std::find(server_routes_.begin(), server_routes_.end(), route) == server_routes_.end()) {
        server_routes_.push_back(std::move(route));
        route_just_added_ = true;
      }
    }
  }
  constexpr std::string_view completed = "Initialization Sequence Completed";
  if (message == completed || message.starts_with("Initialization Sequence Completed With Errors"))
    return true;
  if (line.find("AUTH_FAILED") != std::string_view::npos) {
    failure_ = "authentication failed (check credentials)";
  } else if (line.find("Cannot resolve host address") != std::string_view::npos ||
             line.find("TLS Error") != std::string_view::npos ||
             line.find("Exiting due to fatal error") != std::string_view::npos) {
    if (!failure_) failure_ = std::string(line);
  }
  return false;
}

std::string Judge::exit_text(std::string_view status) const {
  if (failure_) return *failure_;
  if (last_lines_.empty()) return fmt::format("openvpn exited before the tunnel came up ({})", status);
  std::string lines;
  for (const auto& line : last_lines_) {
    if (!lines.empty()) lines += "\n  ";
    lines += line;
  }
  return fmt::format("openvpn exited before the tunnel came up ({}); last output:\n  {}", status, lines);
}

void remove_left_routes(const std::vector<supervisor::ServerRoute>& routes) {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  for (const auto& route : routes) {
    auto removed =
        host_command::run_quiet({"ip", "-4", "route", "del", route.destination, "via", route.gateway});
    if (host_command::succeeded(removed)) {
      log->info("{}removed the route to the server openvpn left behind ({} via {})", k_prefix,
                route.destination, route.gateway);
    }
  }
}

boost::asio::awaitable<void> run(supervisor::Command command, StopReceiver stop,
                                 supervisor::ReadySender ready) {
  supervisor::Supervision how;
  how.log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  how.prefix = std::string(k_prefix);
  how.program = "openvpn";
  how.on_started = [](std::uint32_t pid) { orphan::write_pidfile(orphan::k_openvpn, pid); };
  how.on_ended = [] { orphan::remove_pidfile(orphan::k_openvpn); };
  how.after_exit = [](const supervisor::OutputJudge& judge) { remove_left_routes(judge.server_routes()); };
  auto judge = std::make_unique<Judge>();
  co_await supervisor::supervise(std::move(command), std::move(how), std::move(judge), std::move(stop),
                                 std::move(ready));
}

} // namespace velk_lib::vpn::in_process::openvpn
