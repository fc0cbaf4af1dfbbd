/*
 * Turns a checked profile plus split rules into files on disk and a command line, then reads the
 * running program's output to learn its state. Control passes through two stages: prepare() yields
 * a Prepared whose command goes to run(), and whose undo step owns the folder from then on. run()
 * hands the supervisor a Judge, which gathers the device, server addresses, server routes and
 * failure text line by line. Order matters in that reading: an address must have been logged
 * before a route to it is recorded. After the program exits, the recorded routes go to
 * remove_left_routes().
 */
#include "vpn/in_process/tunnels/openvpn/openvpn.hpp"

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
#include "util/stop_texts.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/supervision/pidfile.hpp"
#include "vpn/in_process/tunnels/servers.hpp"
#include "vpn/openvpn_profile_reader.hpp"

namespace velk_lib::vpn::in_process::openvpn {

namespace {

constexpr std::string_view k_prefix = "VPN(ovpn): ";

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::openvpn");
  return *log;
}

// Counts for the life of the process, so two prepare() calls, even at the same time, get different
// numbers for their folders.
std::atomic<std::uint64_t> g_folder_seq{0};

} // namespace

std::optional<std::pair<std::string, std::string>> v4_addr_mask(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(cidr.substr(0, slash));
  if (const auto ip = net::parse_ip(address); !ip || !ip->is_v4()) return std::nullopt;
  const auto prefix = text::parse_int<std::uint32_t>(cidr.substr(slash + 1));
  if (!prefix || *prefix > 32) return std::nullopt;
  // A shift by 32 is undefined for a 32-bit value, so prefix 0 is handled apart. For /20 the shift
  // is 12, which gives 0xfffff000 and the text 255.255.240.0.
  const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  return std::pair{
      address, fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff)};
}

// Works line by line and leaves everything but the bare credentials line as it was. The split
// lines go last, after the profile's own directives.
std::string rewrite_profile(std::string_view profile, const std::filesystem::path& auth_file,
                            const SplitRoutes& routes) {
  const std::string credentials = "auth-user-pass " + auth_file.string();
  std::string out;
  bool replaced = false;
  for (const auto line : velk_lib::vpn::openvpn_profile::profile_lines(profile)) {
    // The comparison ignores surrounding blanks but needs the directive to stand alone. Each such
    // line is replaced, and the flag keeps a second credentials line from being appended at the
    // end.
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
    // Without this line openvpn would also install the routes the server pushes, and more than the
    // listed networks could enter the tunnel. It is written even when the include list is empty.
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
  // A rejected value is an override that was set but could not be used. It is logged and the
  // search result is taken, so a bad setting does not stop the connection.
  auto [chosen, rejected] = supervisor::resolve_program("openvpn", "VELKVPN_OPENVPN_BIN");
  if (rejected)
    logger().warn("{}VELKVPN_OPENVPN_BIN=\"{}\" does not exist; falling back", k_prefix, *rejected);
  logger().info("{}using binary \"{}\"", k_prefix, chosen);
  return chosen;
}

std::vector<net::IpAddress> server_addresses(const OpenVpnConfig& config) {
  namespace reader = velk_lib::vpn::openvpn_profile;
  std::vector<net::IpAddress> addresses;
  // Goes through the same reader as the profile check and keeps the order of the remotes. Results
  // are joined without removing duplicates, so an address may appear more than once.
  for (const auto& remote : reader::remotes(reader::read_config(reader::as_config_file(config.config)))) {
    auto found =
        servers::addresses_of(remote.host, servers::port_number(remote.port).value_or(k_default_port));
    addresses.insert(addresses.end(), found.begin(), found.end());
  }
  return addresses;
}

std::expected<Prepared, std::string> prepare(const OpenVpnConfig& config, const SplitRoutes& routes) {
  // Must stay ahead of the folder creation, so that a refused profile leaves nothing on disk.
  if (auto refused = refused_directive(config.config)) return std::unexpected(*refused);
  const auto program = resolve_binary();
  auto folder = supervisor::make_private_dir(k_folder_prefix, g_folder_seq.fetch_add(1));
  if (!folder) return std::unexpected(folder.error());
  // A preparation that fails after this point takes its folder (and any
  // credentials already written into it) away again.
  struct RemoveUnlessKept {
    std::filesystem::path folder;
    bool keep = false;
    // Runs on each early return below, and also if an exception unwinds through prepare(). A
    // failed removal is logged and does not replace the error being returned.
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
  if (auto refused = refused_written(profile, auth_path.native())) return std::unexpected(*refused);
  {
    std::ofstream out(profile_path, std::ios::binary | std::ios::trunc);
    out << profile;
    // Flushing brings a late write error, such as a full disk, to light before the stream is
    // tested. Left to the destructor, it would go unnoticed.
    out.flush();
    if (!out) return std::unexpected(fmt::format("write profile: {}", std::strerror(errno)));
  }
  {
    // The mode is given at creation, so the credentials are at no moment readable by other users.
    // O_EXCL makes an existing file, or a link put in its place, an error instead of a target.
    const int fd = ::open(auth_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(errno)));
    // openvpn reads the user name from the first line and the password from the second.
    const std::string content = config.username + "\n" + config.password + "\n";
    std::size_t done = 0;
    int error = 0;
    // write() may take just part of the data or be interrupted by a signal, so the loop goes on
    // from the count already written.
    while (done < content.size()) {
      const auto n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // The descriptor is closed on the error path too. An earlier write error is kept, since it is
    // the cause, and a close error counts if there was none.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(fmt::format("write auth: {}", std::strerror(error)));
  }

  Prepared prepared;
  prepared.command.program = program;
  // openvpn applies options in order, so --verb after --config wins over a level set in the
  // profile. Judge depends on the messages logged at this level.
  prepared.command.args = {"--config", profile_path.string(), "--auth-nocache", "--verb", "3"};
  prepared.command.cwd = *folder;
  // The step holds its own copy of the path because it runs after prepare() has returned.
  prepared.undo.push(UndoStep([folder = *folder] {
    if (auto error = supervisor::remove_tree(folder))
      logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
  }));
  // Removal now belongs to the undo step. Set any earlier, this would leave the folder behind if a
  // statement above threw.
  cleanup.keep = true;
  return prepared;
}

namespace {

// True for empty text as well; log_message() passes slices of fixed length.
bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_v4_address(std::string_view text) {
  const auto ip = net::parse_ip(text);
  return ip && ip->is_v4();
}

} // namespace

// The result is a view into the given line and lives no longer than it does.
std::string_view log_message(std::string_view line) {
  // "YYYY-MM-DD HH:MM:SS "
  constexpr std::size_t stamp = 20;
  // Guards the fixed positions read below. A line of exactly 20 characters that is all stamp gives
  // an empty message.
  if (line.size() < stamp) return line;
  const auto s = line.substr(0, stamp);
  const bool stamped = digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' &&
                       digits(s.substr(8, 2)) && s[10] == ' ' && digits(s.substr(11, 2)) && s[13] == ':' &&
                       digits(s.substr(14, 2)) && s[16] == ':' && digits(s.substr(17, 2)) && s[19] == ' ';
  return stamped ? line.substr(stamp) : line;
}

// Takes the lines in the order they were logged and returns true on the one that shows the tunnel
// is up. All other lines give false, having at most updated the stored state.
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
  // The size test matters because the head ends and the tail begins with a space. "TUN/TAP device
  // opened" matches both with 21 characters against 22, and the subtraction below would wrap
  // around.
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
    // The flag is set just after a push, so the last entry is the route that failed. Clearing it
    // keeps a second failure line from removing another route.
    server_routes_.pop_back();
    route_just_added_ = false;
  }
  if (message.starts_with(route_head)) {
    // Cleared for each add line, so a failure that follows an unrecorded route, such as one to
    // another network, leaves the earlier entries alone.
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
  // A refused login replaces any text stored earlier, because it names the cause. The other
  // failures below keep the first one seen, as later lines tend to be consequences.
  if (line.find("AUTH_FAILED") != std::string_view::npos) {
    failure_ = std::string(stop_texts::k_authentication_failed) + " (check credentials)";
  } else if (line.find("Cannot resolve host address") != std::string_view::npos ||
             line.find("TLS Error") != std::string_view::npos ||
             line.find("Exiting due to fatal error") != std::string_view::npos) {
    if (!failure_) failure_ = std::string(line);
  }
  return false;
}

// A recognised failure is returned alone. Otherwise the text carries the exit status and up to
// k_last_lines of output, one per line.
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
    // A failed delete is passed over in silence: openvpn removes its own routes on an orderly
    // exit, so this is the usual case.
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
  // The routes are known just from the output the judge has read, so they are taken from it once
  // the program has ended.
  how.after_exit = [](const supervisor::OutputJudge& judge) { remove_left_routes(judge.server_routes()); };
  auto judge = std::make_unique<Judge>();
  // Command, hooks, judge and both channel ends are moved into the supervisor, so nothing here may
  // use them after this call.
  co_await supervisor::supervise(std::move(command), std::move(how), std::move(judge), std::move(stop),
                                 std::move(ready));
}

} // namespace velk_lib::vpn::in_process::openvpn
