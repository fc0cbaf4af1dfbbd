#include "vpn/in_process/tunnels/openvpn/openvpn_check.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"
#include "vpn/openvpn_profile_reader.hpp"

namespace velk_lib::vpn::in_process::openvpn {

namespace {

namespace reader = velk_lib::vpn::openvpn_profile;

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

std::optional<std::string> check_reading(const reader::Reading& reading,
                                         std::optional<std::string_view> own_credentials) {
  for (const auto& directive : reading.directives) {
    Context context;
    context.in_connection = directive.block.has_value();
    context.line = directive.piece;
    context.own_credentials = own_credentials;
    if (auto refused = check_option(directive.words, directive.is_inline, context)) return refused;
  }
  if (reading.error) return fmt::format("OpenVPN profile refused: {}", *reading.error);
  return std::nullopt;
}

} // namespace

std::optional<std::string> refused_directive(std::string_view profile) {
  if (profile.find('\0') != std::string_view::npos) {
    return std::string("OpenVPN profile refused: it contains a NUL character");
  }
  // What openvpn reads is the file prepare() writes: the same lines, each
  // ended by a line feed, without the carriage returns before them.
  return check_reading(reader::read_config(reader::as_config_file(profile)), std::nullopt);
}

std::optional<std::string> refused_written(std::string_view written, std::string_view own_credentials) {
  return check_reading(reader::read_config(written), own_credentials);
}

} // namespace velk_lib::vpn::in_process::openvpn
