/*
 * Prepares an OpenVPN profile, runs openvpn under the supervisor and judges its output. prepare()
 * refuses forbidden directives before it touches the disk, then picks a binary, makes a private
 * folder and writes the rewritten profile and the credentials into it. run() gives the supervisor
 * hooks that write and remove the pidfile, and a Judge that reads the output to tell when the
 * tunnel is up and why openvpn ended early. The folder has to outlast prepare(), since openvpn
 * reads from it, so its removal is handed out as an undo step.
 */
#include "vpn/in_process/openvpn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/pidfile.hpp"

namespace velk_lib::vpn::in_process::openvpn {

namespace {

constexpr std::string_view k_prefix = "VPN(ovpn): ";

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  return *log;
}

// Atomic, so that concurrent prepare() calls in this process draw different numbers for their
// folder names.
std::atomic<std::uint64_t> g_folder_seq{0};

// ---- profile check -----------------------------------------------------

// Directives that make openvpn run a program, load code into itself, write
// or redirect files, hand its control to someone else, or read more
// configuration from elsewhere.
constexpr std::string_view k_refused[] = {
    // programs and scripts
    "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "auth-user-pass-verify", "client-connect",
    "client-disconnect", "learn-address", "tls-crypt-v2-verify", "dns-updown", "iproute", "plugin",
    // code loaded into the process
    "engine", "providers", "pkcs11-providers",
    // files written, output redirected
    "log", "log-append", "status", "writepid", "replay-persist", "ifconfig-pool-persist", "tls-export-cert",
    "genkey", "syslog",
    // where and how it runs, more configuration
    "management", "cd", "chroot", "config", "daemon", "tmp-dir"};

std::string refused_text(std::string_view directive) {
  return fmt::format("OpenVPN profile refused: directive \"{}\" is not allowed (it runs programs or writes files)",
                     directive);
}

// The words of one profile line as openvpn reads them: white space separates
// words, double and single quotes group, a backslash escapes the next
// character (outside single quotes). Reads at most max_words.
std::vector<std::string> words_of(std::string_view line, std::size_t max_words) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (words.size() < max_words) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    char quote = 0;
    // Quotes do not end a word, they only group: u"p" comes out as up, which is the form
    // check_option() has to compare.
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // The order of these tests matters. Single quotes come first because a backslash is literal
      // inside them; the backslash comes before double quotes, so \" inside them adds a quote
      // instead of closing the group. A backslash at the very end of the line is kept as it is.
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else word += c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (quote == '"') {
        if (c == '"') quote = 0;
        else word += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (is_space(c)) {
        break;
      } else {
        word += c;
      }
    }
    // An empty pair of quotes still counts as a word, and a quote left open ends with the line.
    words.push_back(std::move(word));
  }
  return words;
}

// The error text when one option (its words, name first) is refused.
std::optional<std::string> check_option(std::vector<std::string> words, int depth = 0) {
  if (words.empty()) return std::nullopt;
  // The name is brought to one form before it is compared, so "--UP" is treated like "up".
  std::string name = text::ascii_lower(words[0]);
  if (name.starts_with("--")) name.erase(0, 2);
  // A prefix test, so options such as management-client are refused along with management itself.
  // The list below is matched by whole name: "up" is refused, "up-delay" is not.
  if (name.starts_with("management")) return refused_text(words[0]);
  if (std::find(std::begin(k_refused), std::end(k_refused), name) != std::end(k_refused)) return refused_text(name);
  if (name == "script-security") {
    // 0 and 1 run no scripts; anything else (or a level we cannot read) could.
    if (words.size() < 2 || (words[1] != "0" && words[1] != "1")) {
      return fmt::format("OpenVPN profile refused: directive \"script-security {}\" is not allowed (it lets "
                         "openvpn run scripts)",
                         words.size() < 2 ? std::string() : words[1]);
    }
  }
  // "setenv opt NAME ..." makes openvpn apply NAME as an option of its own.
  if (name == "setenv" && words.size() >= 3 && text::ascii_lower(words[1]) == "opt" && depth < 4) {
    // Dropping the first two words puts NAME in front, so "setenv opt up" is checked as "up" and
    // refused.
    words.erase(words.begin(), words.begin() + 2);
    return check_option(std::move(words), depth + 1);
  }
  return std::nullopt;
}

// "<ca>" -> "ca"; none unless the trimmed line is exactly one such tag.
std::optional<std::string> inline_open_tag(std::string_view trimmed) {
  // Three characters are the shortest tag with a name, "<a>". The slash test keeps closing tags
  // from opening a block.
  if (trimmed.size() < 3 || trimmed.front() != '<' || trimmed.back() != '>' || trimmed[1] == '/') return std::nullopt;
  const auto name = trimmed.substr(1, trimmed.size() - 2);
  for (char c : name) {
    // The cast is needed because std::isalnum is undefined for negative char values, which bytes
    // above 0x7f can be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  }
  return std::string(name);
}

// Used by both the check and the rewrite, so the two agree on where lines end. The views point
// into profile, and a carriage return before the newline is dropped.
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
  // openvpn skips a byte-order mark at the start of its configuration.
  if (profile.starts_with("\xEF\xBB\xBF")) profile.remove_prefix(3);
  // Inside an inline block ("<ca>" ... "</ca>") lines are data, except in
  // "<connection>", whose lines are options again. A block ends at the first
  // line that starts with its closing tag; ending it early here only means
  // checking more lines.
  std::optional<std::string> block;
  for (const auto line : profile_lines(profile)) {
    const auto trimmed = text::trim(line);
    if (block) {
      if (trimmed.starts_with("</" + *block)) {
        block.reset();
        continue;
      }
      // Lines of a connection block fall through to the option check below; those of other blocks
      // are skipped.
      if (*block != "connection") continue;
    } else if (auto tag = inline_open_tag(trimmed)) {
      block = std::move(*tag);
      continue;
    }
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    if (auto refused = check_option(words_of(trimmed, 3))) return refused;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> v4_addr_mask(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string address(cidr.substr(0, slash));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  const auto prefix = text::parse_int<std::uint32_t>(cidr.substr(slash + 1));
  if (!prefix || *prefix > 32) return std::nullopt;
  // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined. For /20 the shift is
  // 12, the mask 0xfffff000, and the text 255.255.240.0.
  const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  return std::pair{address, fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                                        mask & 0xff)};
}

std::string rewrite_profile(std::string_view profile, const std::filesystem::path& auth_file,
                            const SplitRoutes& routes) {
  const std::string credentials = "auth-user-pass " + auth_file.string();
  std::string out;
  bool replaced = false;
  for (const auto line : profile_lines(profile)) {
    // Only the bare directive is replaced, at each place it occurs. A line that already names a
    // file stays, and the credentials line is then added after the profile.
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
    // Makes openvpn ignore routes pushed by the server, which could otherwise draw more traffic
    // into the tunnel than the include ranges listed here.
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
  // Include mode has at least route-nopull in the list, so it is empty only under a full tunnel
  // without a usable bypass range.
  if (!split.empty()) {
    logger().info("{}applying split ({} mode, {} bypass / {} tunnel v4 route(s))", k_prefix,
                  routes.full_tunnel ? "exclude" : "include", routes.exclude_v4.size(), routes.include_v4.size());
    for (const auto& line : split) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::string resolve_binary() {
  std::string chosen;
  // The first hit wins: the environment variable, then a binary beside our own executable, then
  // the system folders. A variable that names no file is reported and passed over.
  if (auto env = supervisor::env_text("VELKVPN_OPENVPN_BIN")) {
    if (supervisor::is_file(*env)) {
      chosen = *env;
    } else {
      logger().warn("{}VELKVPN_OPENVPN_BIN=\"{}\" does not exist; falling back", k_prefix, *env);
    }
  }
  if (chosen.empty()) {
    if (auto dir = supervisor::executable_dir(); dir && supervisor::is_file(*dir / "openvpn")) {
      chosen = (*dir / "openvpn").string();
    }
  }
  for (const char* candidate : {"/usr/sbin/openvpn", "/usr/bin/openvpn", "/sbin/openvpn"}) {
    // The test for an empty choice makes the loop keep the first match, and keeps it from
    // replacing one made above.
    if (chosen.empty() && supervisor::is_file(candidate)) chosen = candidate;
  }
  // With no file found the bare name is returned, so the result is never empty and a missing
  // openvpn is not reported here.
  if (chosen.empty()) chosen = "openvpn";
  logger().info("{}using binary \"{}\"", k_prefix, chosen);
  return chosen;
}

std::expected<Prepared, std::string> prepare(const OpenVpnConfig& config, const SplitRoutes& routes) {
  // The check sees the profile as it was given, before rewrite_profile() adds lines of its own,
  // and a refusal leaves nothing on disk to remove.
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
      if (auto error = supervisor::remove_tree(folder)) logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
    }
  } cleanup{*folder};
  const auto profile_path = *folder / "client.ovpn";
  const auto auth_path = *folder / "auth.txt";

  const auto profile = rewrite_profile(config.config, auth_path, routes);
  {
    std::ofstream out(profile_path, std::ios::binary | std::ios::trunc);
    out << profile;
    // Flushing first brings a failed write into the stream state, where the next line can see it;
    // the destructor would drop the error silently.
    out.flush();
    if (!out) return std::unexpected(fmt::format("write profile: {}", std::strerror(errno)));
  }
  {
    // O_EXCL makes the open fail if the name is already taken, and mode 0600 holds from creation,
    // so the password is never in a file with wider permissions.
    const int fd = ::open(auth_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(errno)));
    const std::string content = config.username + "\n" + config.password + "\n";
    std::size_t done = 0;
    int error = 0;
    while (done < content.size()) {
      // One write may take only part of the content, so done advances by what was written and the
      // loop goes on from there. An interrupted call is simply repeated.
      const auto n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close() can report a late write error. It counts only when the loop had none, so that the
    // first cause is the one reported.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(error)));
  }

  Prepared prepared;
  prepared.command.program = program;
  // With --auth-nocache openvpn does not keep the credentials in memory, so it reads auth.txt
  // again for a new login and the file must stay while openvpn runs.
  prepared.command.args = {"--config", profile_path.string(), "--auth-nocache", "--verb", "3"};
  prepared.command.cwd = *folder;
  prepared.undo.push(UndoStep([folder = *folder] {
    if (auto error = supervisor::remove_tree(folder)) logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
  }));
  // Set only once the undo step exists: from here on that step removes the folder, and before it
  // every early return leaves the removal to the destructor.
  cleanup.keep = true;
  return prepared;
}

bool Judge::on_line(std::string_view line) {
  // The oldest line goes before the new one is added, so the list never holds more than
  // k_last_lines.
  if (last_lines_.size() == k_last_lines) last_lines_.pop_front();
  last_lines_.emplace_back(line);
  // "TUN/TAP device tun0 opened": the device the kill switch must let through.
  if (auto at = line.find("TUN/TAP device "); at != std::string_view::npos) {
    // 15 is the length of "TUN/TAP device ", so "TUN/TAP device tun0 opened" yields "tun0". An
    // empty name leaves device_ as it was.
    auto rest = line.substr(at + 15);
    if (auto end = rest.find(" opened"); end != std::string_view::npos && end > 0) device_ = rest.substr(0, end);
  }
  if (line.find("Initialization Sequence Completed") != std::string_view::npos) return true;
  if (line.find("AUTH_FAILED") != std::string_view::npos) {
    // A refused login replaces any earlier failure text, while the messages below are kept only
    // when none is set. The general "Exiting due to fatal error" thus cannot hide the cause logged
    // before it.
    failure_ = "authentication failed (check credentials)";
  } else if (line.find("Cannot resolve host address") != std::string_view::npos ||
             line.find("TLS Error") != std::string_view::npos ||
             line.find("Exiting due to fatal error") != std::string_view::npos) {
    if (!failure_) failure_ = std::string(line);
  }
  return false;
}

std::string Judge::exit_text(std::string_view status) const {
  // A recognised failure is returned alone, without the status or the output. Otherwise the text
  // has the status and, if openvpn printed anything, its last lines, oldest first.
  if (failure_) return *failure_;
  if (last_lines_.empty()) return fmt::format("openvpn exited before the tunnel came up ({})", status);
  std::string lines;
  for (const auto& line : last_lines_) {
    if (!lines.empty()) lines += "\n  ";
    lines += line;
  }
  return fmt::format("openvpn exited before the tunnel came up ({}); last output:\n  {}", status, lines);
}

// The parameters are taken by value because the coroutine may be suspended long after the caller's
// own objects are gone.
boost::asio::awaitable<void> run(supervisor::Command command, StopReceiver stop, supervisor::ReadySender ready) {
  supervisor::Supervision how;
  how.log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  how.prefix = std::string(k_prefix);
  how.program = "openvpn";
  how.on_started = [](std::uint32_t pid) { orphan::write_pidfile(orphan::k_openvpn, pid); };
  how.on_ended = [] { orphan::remove_pidfile(orphan::k_openvpn); };
  auto judge = std::make_unique<Judge>();
  co_await supervisor::supervise(std::move(command), std::move(how), std::move(judge), std::move(stop),
                                 std::move(ready));
}

} // namespace velk_lib::vpn::in_process::openvpn
