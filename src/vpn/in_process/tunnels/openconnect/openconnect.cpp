#include "vpn/in_process/tunnels/openconnect/openconnect.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "util/log.hpp"
#include "util/stop_texts.hpp"
#include "util/text.hpp"
#include "vpn/in_process/supervision/pidfile.hpp"
#include "vpn/in_process/tunnels/servers.hpp"

namespace velk_lib::vpn::in_process::openconnect {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_prefix = "VPN(occ): ";
constexpr std::string_view k_log_target = "velk_lib::vpn::in_process::openconnect";
// The captured probe output is only searched for one pin.
constexpr std::size_t k_probe_output_limit = 1024 * 1024;

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get(k_log_target);
  return *log;
}

std::atomic<std::uint64_t> g_folder_seq{0};

bool has_control_or_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return text::remove_whitespace(text).size() != text.size();
}

} // namespace

std::optional<std::string> refused_gateway(std::string_view server, std::string_view port) {
  if (server.empty()) return std::string("OpenConnect gateway host is empty");
  if (!text::is_utf8(server) || has_control_or_space(server)) {
    return std::string("OpenConnect gateway host must not contain white space or control characters");
  }
  if (server.front() == '-') return std::string("OpenConnect gateway host must not start with \"-\"");
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  const auto number =
      digits ? text::parse_int<std::uint32_t>(port) : std::expected<std::uint32_t, std::string>{};
  if (!digits || !number || *number < 1 || *number > 65535) {
    return std::string("OpenConnect gateway port must be a number from 1 to 65535");
  }
  return std::nullopt;
}

std::vector<net::IpAddress> server_addresses(const OpenConnectConfig& config) {
  return servers::addresses_of(config.server, servers::port_number(config.port).value_or(k_default_port));
}

std::filesystem::path config_path() {
  const char* env = std::getenv("VELKVPND_CONFIG");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(k_default_config_path);
}

std::vector<std::string> trusted_gateway_pins(const std::filesystem::path& config, std::string_view host) {
  std::vector<std::string> pins;
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) return pins;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logger().warn(
        "{}ignoring trusted gateway pins in {}: the file must be owned by root and writable by root only",
        k_prefix, config.string());
    return pins;
  }
  std::ifstream in(config);
  const auto wanted = text::ascii_lower(host);
  for (std::string line; std::getline(in, line);) {
    const auto hash = line.find('#');
    const auto content = text::trim(std::string_view(line).substr(0, hash));
    const auto eq = content.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(content.substr(0, eq)) != "trusted_gateway_pin") continue;
    const auto words = text::split_whitespace(content.substr(eq + 1));
    if (words.size() != 2 || !words[1].starts_with("pin-sha256:") || words[1].size() == 11) {
      logger().warn(
          "{}ignoring malformed trusted_gateway_pin line in {} (expected \"HOST pin-sha256:BASE64\")",
          k_prefix, config.string());
      continue;
    }
    if (text::ascii_lower(words[0]) == wanted) pins.emplace_back(words[1]);
  }
  return pins;
}

std::string resolve_binary() {
  auto [chosen, rejected] = supervisor::resolve_program("openconnect", "VELKVPN_OPENCONNECT_BIN");
  if (rejected)
    logger().warn("{}VELKVPN_OPENCONNECT_BIN=\"{}\" does not exist; falling back", k_prefix, *rejected);
  return chosen;
}

std::expected<std::filesystem::path, std::string> make_temp_dir() {
  return supervisor::make_private_dir(k_folder_prefix, g_folder_seq.fetch_add(1));
}

std::expected<std::filesystem::path, std::string> resolve_vpnc_script() {
  if (auto env = supervisor::env_text("VELKVPN_VPNC_SCRIPT")) {
    if (supervisor::is_file(*env)) return std::filesystem::path(*env);
    logger().warn("{}VELKVPN_VPNC_SCRIPT=\"{}\" does not exist; falling back", k_prefix, *env);
  }
  std::vector<std::filesystem::path> candidates;
  if (auto dir = supervisor::executable_dir()) {
    candidates.push_back(*dir / "vpnc-script");
    candidates.push_back(*dir / "vpnc" / "vpnc-script");
    candidates.push_back(*dir / "resources" / "vpnc" / "vpnc-script");
  }
  for (const char* fixed : {"/etc/vpnc/vpnc-script", "/usr/share/vpnc-scripts/vpnc-script",
                            "/opt/homebrew/etc/vpnc/vpnc-script", "/usr/local/etc/vpnc/vpnc-script"}) {
    candidates.emplace_back(fixed);
  }
  for (const auto& candidate : candidates) {
    if (supervisor::is_file(candidate)) return candidate;
  }
  return std::unexpected(
      std::string("vpnc-script not found (set VELKVPN_VPNC_SCRIPT or bundle it next to the binary)"));
}

void set_split_group(supervisor::Command& command, std::string_view prefix,
                     const std::vector<std::string>& cidrs, bool is_v6) {
  std::size_t index = 0;
  for (const auto& cidr : cidrs) {
    const auto slash = cidr.find('/');
    const auto length = slash == std::string::npos ? std::expected<std::uint8_t, std::string>{}
                                                   : text::parse_int<std::uint8_t>(cidr.substr(slash + 1));
    const std::string address = slash == std::string::npos ? std::string() : cidr.substr(0, slash);
    std::array<unsigned char, 16> bytes{};
    const bool parsed = slash != std::string::npos && length && *length <= (is_v6 ? 128 : 32) &&
                        ::inet_pton(is_v6 ? AF_INET6 : AF_INET, address.c_str(), bytes.data()) == 1;
    if (!parsed) {
      logger().warn("{}skipping malformed split CIDR '{}'", k_prefix, cidr);
      continue;
    }
    const std::size_t total = is_v6 ? 16 : 4;
    for (std::size_t byte = 0; byte < total; ++byte) {
      const int keep = std::clamp(static_cast<int>(*length) - static_cast<int>(byte) * 8, 0, 8);
      bytes[byte] &= static_cast<unsigned char>(0xff00u >> keep);
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text.data(), text.size());
    const std::string base = fmt::format("{}_{}_", prefix, index);
    command.env.emplace_back(base + "ADDR", text.data());
    command.env.emplace_back(base + "MASKLEN", std::to_string(*length));
    if (!is_v6) {
      const std::uint32_t mask = *length == 0 ? 0 : ~std::uint32_t{0} << (32 - *length);
      command.env.emplace_back(base + "MASK", fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                          (mask >> 8) & 0xff, mask & 0xff));
    }
    ++index;
  }
  command.env.emplace_back(std::string(prefix), std::to_string(index));
}

void apply_split_env(supervisor::Command& command, const SplitRoutes& routes) {
  if (routes.full_tunnel) {
    bool any = false;
    if (!routes.exclude_v4.empty()) {
      set_split_group(command, "CISCO_SPLIT_EXC", routes.exclude_v4, false);
      any = true;
    }
    if (!routes.exclude_v6.empty()) {
      set_split_group(command, "CISCO_IPV6_SPLIT_EXC", routes.exclude_v6, true);
      any = true;
    }
    if (any) {
      logger().info("{}split exclude mode — {} v4 / {} v6 bypass net(s)", k_prefix, routes.exclude_v4.size(),
                    routes.exclude_v6.size());
    }
  } else {
    set_split_group(command, "CISCO_SPLIT_INC", routes.include_v4, false);
    if (!routes.include_v6.empty()) set_split_group(command, "CISCO_IPV6_SPLIT_INC", routes.include_v6, true);
    logger().info("{}split include mode — {} v4 / {} v6 tunnel net(s)", k_prefix, routes.include_v4.size(),
                  routes.include_v6.size());
  }
}

bool is_ready_line(std::string_view line) {
  // openconnect's own messages begin with these; a gateway's text (a banner,
  // a form's message) that merely contains one is not a tunnel.
  for (std::string_view marker :
       {"Connected as ", "Connected tun", "Configured as ", "Established DTLS connection",
        "Established EAP-TTLS session", "ESP session established"}) {
    if (line.starts_with(marker)) return true;
  }
  return false;
}

std::optional<std::string> error_reason(std::string_view line) {
  for (std::string_view marker : {"Authentication failed", "Login failed", "Cookie was rejected"}) {
    if (line.find(marker) != std::string_view::npos)
      return std::string(stop_texts::k_authentication_failed) + " (check credentials)";
  }
  for (std::string_view marker :
       {"Failed to obtain", "Failed to connect", "Connect socket failed", "Failed to open HTTPS connection",
        "Unknown VPN protocol", "Error establishing"}) {
    if (line.find(marker) != std::string_view::npos) return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> pin_from_probe_output(std::string_view out, std::string_view err) {
  const std::string joined = text::utf8_lossy(out) + text::utf8_lossy(err);
  constexpr std::string_view tag = "pin-sha256:";
  for (auto piece : text::split_whitespace(joined)) {
    if (!piece.starts_with(tag)) continue;
    auto rest = piece.substr(tag.size());
    while (!rest.empty() && std::string_view(",.\"')").find(rest.back()) != std::string_view::npos) {
      rest.remove_suffix(1);
    }
    if (!rest.empty()) return std::string(tag) + std::string(rest);
  }
  return std::nullopt;
}

namespace {

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string data;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (data.size() < k_probe_output_limit) data.append(buffer.data(), n);
    if (ec) co_return data;
  }
}

struct ProbeOutput {
  std::string out;
  std::string err;
};

asio::awaitable<ProbeOutput> collect(supervisor::Child& child, asio::posix::stream_descriptor& out,
                                     asio::posix::stream_descriptor& err) {
  using namespace asio::experimental::awaitable_operators;
  auto [stdout_text, stderr_text] = co_await (read_all(out) && read_all(err));
  (void)co_await child.wait();
  ProbeOutput result;
  result.out = std::move(stdout_text);
  result.err = std::move(stderr_text);
  co_return result;
}

asio::awaitable<std::expected<std::string, std::string>> probe_here(
    std::string program, std::string gateway, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  supervisor::Command command;
  command.program = std::move(program);
  // A pin that no certificate has: the program refuses the gateway and
  // prints the pin it saw.
  // (The Base64 text of 32 zero bytes: 43 "A" and one "=".)
  const std::string no_such_pin = "pin-sha256:" + std::string(43, 'A') + "=";
  command.args = {"--protocol=anyconnect",   gateway,      "--servercert", no_such_pin,
                  "--allow-insecure-crypto", "--non-inter"};
  const auto executor = co_await asio::this_coro::executor;
  auto child = supervisor::Child::spawn(executor, command, supervisor::StdinMode::null_device);
  if (!child) co_return std::unexpected(fmt::format("cert-pin probe failed to launch: {}", child.error()));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const auto limit = std::min(std::chrono::steady_clock::now() + k_probe_limit, deadline);
  asio::steady_timer timer(executor, limit);
  auto first = co_await (collect(*child, *out, *err) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    // The child is killed and reaped as it goes out of scope.
    co_return std::unexpected(std::string("cert-pin probe timed out (gateway unreachable?)"));
  }
  const auto& output = std::get<0>(first);
  auto pin = pin_from_probe_output(output.out, output.err);
  if (!pin)
    co_return std::unexpected(std::string("could not determine gateway certificate pin from probe output"));
  co_return *pin;
}

} // namespace

asio::awaitable<std::expected<std::string, std::string>> probe_servercert(
    std::string program, std::string gateway, std::chrono::steady_clock::time_point deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_here(std::move(program), std::move(gateway), deadline),
                                    asio::use_awaitable);
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string script_command(const supervisor::Command& command, const std::filesystem::path& script) {
  // openconnect runs --script as a shell command line, and before it does it
  // replaces the split counts in the environment with the gateway's own (none
  // for a gateway that pushes no split routes). Repeating the split variables
  // on the command line hands the script exactly the routes set above.
  std::string line;
  for (const auto& [name, value] : command.env) {
    if (name.starts_with("CISCO_SPLIT_") || name.starts_with("CISCO_IPV6_SPLIT_")) {
      line += name + "=" + shell_quote(value) + " ";
    }
  }
  return line + "exec " + shell_quote(script.string());
}

namespace {

// The folder of a preparation that did not finish goes again.
struct RemoveUnlessKept {
  std::filesystem::path folder;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (keep || folder.empty()) return;
    if (auto error = supervisor::remove_tree(folder))
      logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
  }
};

} // namespace

asio::awaitable<std::expected<Prepared, std::string>> prepare(OpenConnectConfig config, SplitRoutes routes,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              std::vector<std::string> trusted_pins) {
  if (auto refused = refused_gateway(config.server, config.port)) co_return std::unexpected(*refused);
  const auto program = resolve_binary();
  logger().info("{}using binary \"{}\"", k_prefix, program);
  auto folder = make_temp_dir();
  if (!folder) co_return std::unexpected(folder.error());
  RemoveUnlessKept cleanup{*folder};
  const std::string gateway = config.server + ":" + config.port;

  std::optional<std::string> pin;
  if (!trusted_pins.empty()) {
    logger().info("{}probing {} for self-signed cert pin", k_prefix, gateway);
    auto seen = co_await probe_servercert(program, gateway, deadline);
    if (!seen) co_return std::unexpected(seen.error());
    if (std::find(trusted_pins.begin(), trusted_pins.end(), *seen) == trusted_pins.end()) {
      co_return std::unexpected(
          fmt::format("gateway certificate pin {} is not among the trusted pins for {}; not connecting",
                      *seen, config.server));
    }
    logger().info("{}trusting gateway cert {}", k_prefix, *seen);
    pin = std::move(*seen);
  }

  Prepared prepared;
  prepared.command.program = program;
  prepared.command.args = {
      "--protocol=anyconnect",   gateway,    "--user=" + config.username, "--passwd-on-stdin", "--non-inter",
      "--allow-insecure-crypto", "--no-dtls"};
  if (pin) {
    prepared.command.args.emplace_back("--servercert");
    prepared.command.args.push_back(*pin);
  }
  prepared.command.cwd = *folder;
  apply_split_env(prepared.command, routes);

  auto script = resolve_vpnc_script();
  if (!script) co_return std::unexpected(script.error());
  const auto copy = *folder / "vpnc-script";
  std::error_code ec;
  std::filesystem::copy_file(*script, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) co_return std::unexpected(fmt::format("stage vpnc-script: {}", ec.message()));
  std::filesystem::permissions(copy, static_cast<std::filesystem::perms>(0755), ec);
  logger().info("{}vpnc-script \"{}\" -> \"{}\"", k_prefix, script->string(), copy.string());
  prepared.command.args.emplace_back("--script");
  prepared.command.args.push_back(script_command(prepared.command, copy));

  prepared.undo.push(UndoStep([folder = *folder] {
    if (auto error = supervisor::remove_tree(folder))
      logger().warn("{}temp cleanup failed: {}", k_prefix, *error);
  }));
  prepared.password = std::move(config.password);
  cleanup.keep = true;
  co_return prepared;
}

bool Judge::on_line(std::string_view line) {
  // "Connected tun0 as 192.0.2.7": the device the kill switch must let through
  // (once the supervisor has confirmed the program holds it).
  if (line.starts_with("Connected ")) {
    const auto rest = line.substr(10);
    if (auto space = rest.find(" as "); space != std::string_view::npos && space > 0 &&
                                        rest.substr(0, space).find(' ') == std::string_view::npos) {
      device_ = rest.substr(0, space);
    }
  }
  if (is_ready_line(line)) return true;
  if (!failure_) failure_ = error_reason(line);
  return false;
}

std::string Judge::exit_text(std::string_view status) const {
  if (failure_) return *failure_;
  return fmt::format("openconnect exited before the tunnel came up ({})", status);
}

asio::awaitable<void> run(supervisor::Command command, std::string password, StopReceiver stop,
                          supervisor::ReadySender ready) {
  supervisor::Supervision how;
  how.log = velk_lib::log::get(k_log_target);
  how.prefix = std::string(k_prefix);
  how.program = "openconnect";
  how.stdin_text = password + "\n";
  sodium_memzero(password.data(), password.size()); // the supervisor wipes its copy once written
  how.on_started = [](std::uint32_t pid) { orphan::write_pidfile(orphan::k_openconnect, pid); };
  how.on_ended = [] { orphan::remove_pidfile(orphan::k_openconnect); };
  auto judge = std::make_unique<Judge>();
  co_await supervisor::supervise(std::move(command), std::move(how), std::move(judge), std::move(stop),
                                 std::move(ready));
}

} // namespace velk_lib::vpn::in_process::openconnect
