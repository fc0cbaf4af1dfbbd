// Configuration texts to records. Each reader walks its text once and
// returns the first fault as the English text the page shows; nothing is
// logged here except which form parse_config chose.
#include "vpn/parser.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velk_lib::vpn::parser {
namespace {

using nlohmann::json;
namespace text = velk_lib::text;

constexpr std::string_view kSsScheme = "ss://";

// Method and password from "method:password"; the password may hold ":".
struct Credentials {
  std::string method;
  std::string password;
};

// Cuts at the first colon, so "aes-256-gcm:a:b" gives the method "aes-256-gcm" and the password
// "a:b". Either half may be empty; only a text without any colon gives nullopt.
std::optional<Credentials> split_credentials(std::string_view creds) {
  const auto colon = creds.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{std::string(creds.substr(0, colon)), std::string(creds.substr(colon + 1))};
}

// The view borrows the vector's storage, so the vector must outlive it. Nothing is checked here:
// callers run text::is_utf8 on the result before they use it as text.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Shared by both link forms. A link carries no DNS servers, so config.dns keeps its initial value.
SsConfig make_ss_config(HostPort where, Credentials creds) {
  SsConfig config;
  config.server = std::move(where.host);
  config.server_port = where.port;
  config.method = std::move(creds.method);
  config.password = std::move(creds.password);
  return config;
}

// ---- Shadowsocks JSON ------------------------------------------------------

// One field of the JSON object under its name or its alias; giving both is
// a duplicate like giving one twice.
std::expected<const json*, std::string> field(const json& object, std::string_view key,
                                              std::string_view alias = {}) {
  // There are three outcomes: an error for a duplicate, nullptr for an absent field, else a
  // pointer into the object, which must stay alive and unchanged while the pointer is used. A
  // field written as null is present, so it gives a pointer to a JSON null and not nullptr.
  const auto main = object.find(key);
  // An empty alias means there is none. The look-up is skipped then, since a member whose name is
  // the empty string would otherwise count as the alias.
  const auto other = alias.empty() ? object.end() : object.find(alias);
  if (main != object.end() && other != object.end()) {
    return std::unexpected(fmt::format("duplicate field `{}` (also given as `{}`)", key, alias));
  }
  if (main != object.end()) return &*main;
  if (other != object.end()) return &*other;
  return nullptr;
}

std::expected<std::string, std::string> required_text(const json& object, std::string_view key,
                                                      std::string_view alias = {}) {
  auto value = field(object, key, alias);
  if (!value) return std::unexpected(value.error());
  // This tests the pointer, not the JSON value: an absent field is "missing", while an explicit
  // null goes on to the type check and is reported as "found null". Messages name the main key
  // even when the text used the alias.
  if (*value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!(*value)->is_string()) {
    return std::unexpected(
        fmt::format("invalid type for `{}`: expected a string, found {}", key, (*value)->type_name()));
  }
  return (*value)->get<std::string>();
}

std::expected<std::uint16_t, std::string> required_port(const json& object, std::string_view key,
                                                        std::string_view alias) {
  auto value = field(object, key, alias);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  const json& port = **value;
  // The comparison is made in 64 bits before narrowing; a direct cast would turn 65979 into port
  // 443. Port 0 is accepted.
  if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  // Reached by whole numbers outside the range: 70000 is unsigned but too large, and -1 is stored
  // as a signed integer. A fraction such as 443.5 or a quoted "443" falls through to the type
  // error below.
  if (port.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value for `{}`: {}, expected a port from 0 to 65535", key, port.dump()));
  }
  return std::unexpected(
      fmt::format("invalid type for `{}`: expected a port number, found {}", key, port.type_name()));
}

std::expected<std::vector<std::string>, std::string> optional_text_list(const json& object,
                                                                        std::string_view key) {
  auto value = field(object, key);
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> items;
  // Absent and null both mean an empty list. The pointer test has to come first, because the
  // second test dereferences it.
  if (*value == nullptr || (*value)->is_null()) return items;
  if (!(*value)->is_array()) {
    return std::unexpected(fmt::format("invalid type for `{}`: expected a list of strings, found {}", key,
                                       (*value)->type_name()));
  }
  for (const json& item : **value) {
    // One item of the wrong type fails the whole list, whereas a string that is no address passes
    // here and is dropped later by parse_shadowsocks.
    if (!item.is_string()) {
      return std::unexpected(
          fmt::format("invalid type in `{}`: expected a string, found {}", key, item.type_name()));
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

// The fields as written, before any check of their content.
struct RawShadowsocks {
  std::string server;
  std::uint16_t server_port = 0;
  std::string method;
  std::string password;
  // Still plain text at this stage; parse_shadowsocks turns the entries into addresses.
  std::vector<std::string> dns;
};

std::expected<RawShadowsocks, std::string> read_raw(const json& object) {
  // Without this test an array or a number would be reported as missing `server`, because find on
  // a value that is no object simply finds nothing.
  if (!object.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a Shadowsocks object", object.type_name()));
  }
  RawShadowsocks raw;
  // The fields are read in a fixed order and the first fault ends the reading, so this order
  // decides which error a text with several faults shows. Members not asked for here are ignored.
  auto server = required_text(object, "server", "host");
  if (!server) return std::unexpected(server.error());
  auto port = required_port(object, "server_port", "port");
  if (!port) return std::unexpected(port.error());
  auto method = required_text(object, "method");
  if (!method) return std::unexpected(method.error());
  auto password = required_text(object, "password");
  if (!password) return std::unexpected(password.error());
  auto dns = optional_text_list(object, "dns");
  if (!dns) return std::unexpected(dns.error());
  // The values are matched to the struct by position. Method and password are neighbours of the
  // same type, so swapping them, here or in RawShadowsocks, would still compile.
  return RawShadowsocks{std::move(*server), *port, std::move(*method), std::move(*password), std::move(*dns)};
}

// ---- WireGuard INI ---------------------------------------------------------

enum class Section { none, interface, peer };

// What the lines have said so far; one interface and one peer, whatever the
// number of sections.
struct WgDraft {
  // An empty optional means that no line set the value. "PrivateKey =" does set it, to an empty
  // string, and so passes the check for a missing key in parse.
  std::optional<std::string> private_key;
  // The lists grow with each matching line, while a repeated single value such as the endpoint
  // replaces the one before.
  std::vector<std::string> addresses;
  std::vector<net::IpAddress> dns;
  std::optional<std::uint16_t> mtu;
  std::optional<std::string> public_key;
  std::optional<std::string> preshared_key;
  std::optional<net::SocketAddress> endpoint;
  std::vector<std::string> allowed_ips;
  std::optional<std::uint16_t> persistent_keepalive;
};

void append(std::vector<std::string>& list, std::string_view csv) {
  for (auto& item : split_csv(csv)) list.push_back(std::move(item));
}

// An unparsable number clears the value: "MTU = auto" means the default.
std::optional<std::uint16_t> number_or_none(std::string_view value) {
  // The result is assigned over the draft's value, so "MTU = 1420" followed by "MTU = auto" leaves
  // no MTU at all.
  auto n = text::parse_int<std::uint16_t>(value);
  if (!n) return std::nullopt;
  return *n;
}

std::expected<net::SocketAddress, std::string> resolve_endpoint(std::string_view value,
                                                                const Resolver& resolver) {
  // An address literal is taken as it stands and never reaches the resolver, so such a file parses
  // without a look-up.
  if (auto literal = net::parse_socket_address(value)) return *literal;
  auto found = resolver(value);
  if (!found) return std::unexpected(fmt::format("endpoint: resolve {}: {}", value, found.error()));
  // A look-up can succeed with an empty list, and front() on an empty vector is undefined
  // behaviour. Of several addresses only the first is used, so the resolver's order decides.
  if (found->empty()) return std::unexpected(fmt::format("endpoint: no address for {}", value));
  return found->front();
}

// Applies one "key = value" line of the current section.
std::expected<void, std::string> apply(WgDraft& draft, Section section, std::string_view key,
                                       std::string_view value, const Resolver& resolver) {
  // Relies on parse to pass the key in lower case and the value trimmed. A key counts only in its
  // own section: a PublicKey line under [Interface] is ignored, as are unknown keys. Only an
  // endpoint can make this function fail.
  if (section == Section::interface) {
    if (key == "privatekey") {
      draft.private_key = std::string(value);
    } else if (key == "address") {
      append(draft.addresses, value);
    } else if (key == "dns") {
      for (const auto& item : split_csv(value)) {
        if (auto ip = net::parse_ip(item)) draft.dns.push_back(*ip);
      }
    } else if (key == "mtu") {
      draft.mtu = number_or_none(value);
    }
  } else if (section == Section::peer) {
    if (key == "publickey") {
      draft.public_key = std::string(value);
    } else if (key == "presharedkey") {
      // An empty value leaves the draft untouched, so "PresharedKey =" means no preshared key
      // rather than an empty one, and does not erase a key given earlier.
      if (!value.empty()) draft.preshared_key = std::string(value);
    } else if (key == "endpoint") {
      // The look-up runs as soon as the line is read and may block. With several Endpoint lines
      // each one is resolved, and one failure ends the parse even if a later line would have
      // replaced it.
      auto endpoint = resolve_endpoint(value, resolver);
      if (!endpoint) return std::unexpected(endpoint.error());
      draft.endpoint = *endpoint;
    } else if (key == "allowedips") {
      append(draft.allowed_ips, value);
    } else if (key == "persistentkeepalive") {
      draft.persistent_keepalive = number_or_none(value);
    }
  }
  return {};
}

std::string gai_error_text(int rc, int saved_errno) {
  // EAI_SYSTEM only says that the cause is in errno; the other codes have their own text in
  // gai_strerror. The errno value comes in as a parameter because later library calls may change
  // it.
  if (rc == EAI_SYSTEM) return std::strerror(saved_errno);
  return gai_strerror(rc);
}

// The caller must pass an IPv4 or IPv6 address: whatever is not AF_INET is read as sockaddr_in6.
// resolve_host_port filters out other families before it calls this.
net::IpAddress address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    boost::asio::ip::address_v4::bytes_type bytes{};
    // sin_addr is in network byte order, which is also the order address_v4 expects of its byte
    // array, so no swap is needed.
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
  // The scope id names the interface of a link-local address such as fe80::1; without it the
  // system could not tell which link is meant.
  return boost::asio::ip::address_v6(bytes, v6->sin6_scope_id);
}

} // namespace

// ---- entry point -----------------------------------------------------------

std::expected<VpnConfig, std::string> parse_config(std::string_view input) {
  const auto log = velk_lib::log::get("velk_lib::vpn::parser");
  // Only the choice of form looks past leading white space; the log lines count the bytes of the
  // whole input.
  const std::string_view rest = text::trim_start(input);
  if (rest.size() >= kSsScheme.size() && rest.starts_with(kSsScheme)) {
    log->info("VPN: parsing Shadowsocks config (ss:// URI, {} bytes)", input.size());
    auto config = parse_ss_uri(rest);
    if (!config) return std::unexpected(config.error());
    return VpnConfig{std::move(*config)};
  }
  // The test for emptiness guards front(). An empty text therefore goes to the WireGuard reader
  // and comes back as "[Interface] PrivateKey missing".
  if (!rest.empty() && rest.front() == '{') {
    log->info("VPN: parsing Shadowsocks config (JSON, {} bytes)", input.size());
    auto config = parse_shadowsocks(input);
    if (!config) return std::unexpected(config.error());
    return VpnConfig{std::move(*config)};
  }
  log->info("VPN: parsing WireGuard config (INI, {} bytes)", input.size());
  auto config = parse(input);
  if (!config) return std::unexpected(config.error());
  return VpnConfig{std::move(*config)};
}

// ---- Shadowsocks link ------------------------------------------------------

std::expected<SsConfig, std::string> parse_ss_uri(std::string_view input) {
  const std::string_view link = text::trim(input);
  if (link.size() < kSsScheme.size() || !link.starts_with(kSsScheme)) {
    return std::unexpected(std::string("not an ss:// uri"));
  }
  std::string_view body = link.substr(kSsScheme.size());
  // The "#name" part goes first, so that a "?", "@" or "plugin=" inside the display name cannot be
  // taken for a part of the link.
  if (const auto hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);

  auto query_at = body.find("/?");
  // The marker is the length of the separator to step over: 2 for "/?" and 1 for a bare "?".
  std::size_t marker = 2;
  if (query_at == std::string_view::npos) {
    query_at = body.find('?');
    marker = 1;
  }
  if (query_at != std::string_view::npos) {
    // A plugin is an error, while other query parameters are dropped silently along with the rest
    // of the query.
    if (body.substr(query_at + marker).find("plugin=") != std::string_view::npos) {
      return std::unexpected(std::string("Shadowsocks plugin configs are not supported yet"));
    }
    body = body.substr(0, query_at);
  }
  while (!body.empty() && body.back() == '/') body.remove_suffix(1);

  // The last "@" separates the host, so a plain password may itself contain "@". Base64 has no
  // "@", so a body without one must be the older form.
  if (const auto at = body.rfind('@'); at != std::string_view::npos) {
    // SIP002: userinfo "@" host ":" port; the userinfo is Base64 or plain.
    const std::string_view userinfo = body.substr(0, at);
    std::string creds(userinfo);
    // The plain form "method:password" contains a colon, which neither Base64 alphabet has, so
    // decoding fails and creds keeps the text as written.
    if (auto decoded = b64_any(userinfo)) {
      if (!text::is_utf8(as_text(*decoded))) {
        return std::unexpected(std::string("ss uri: userinfo not valid UTF-8"));
      }
      // This must be a copy: the decoded bytes are gone at the end of the block, and creds is read
      // after it.
      creds = std::string(as_text(*decoded));
    }
    auto parts = split_credentials(creds);
    if (!parts) return std::unexpected(std::string("ss uri: userinfo missing 'method:password'"));
    auto where = split_hostport(body.substr(at + 1));
    if (!where) return std::unexpected(where.error());
    return make_ss_config(std::move(*where), std::move(*parts));
  }

  // The older form: Base64 of "method:password@host:port" as a whole.
  const auto decoded = b64_any(body);
  if (!decoded) return std::unexpected(std::string("ss uri: body is not valid base64"));
  const std::string_view plain = as_text(*decoded);
  if (!text::is_utf8(plain)) return std::unexpected(std::string("ss uri: body not valid UTF-8"));
  const auto at = plain.rfind('@'); // the password may hold "@"
  if (at == std::string_view::npos) {
    return std::unexpected(std::string("ss uri: legacy body missing '@'"));
  }
  auto parts = split_credentials(plain.substr(0, at));
  if (!parts) return std::unexpected(std::string("ss uri: legacy creds missing 'method:password'"));
  auto where = split_hostport(plain.substr(at + 1));
  if (!where) return std::unexpected(where.error());
  return make_ss_config(std::move(*where), std::move(*parts));
}

std::expected<HostPort, std::string> split_hostport(std::string_view input) {
  // The local name hides the namespace alias of the same name, yet text::trim below still works,
  // because a name before "::" is looked up only among namespaces, types and templates.
  const std::string_view text = text::trim(input);
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[2001:db8::1]:443" gives the host "2001:db8::1" and port 443. The port cannot be left out.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("ss uri: missing host:port"));
  const std::string_view port_text = text.substr(colon + 1);
  auto port = text::parse_int<std::uint16_t>(text::trim(port_text));
  if (!port) return std::unexpected(fmt::format("ss uri: bad port '{}'", port_text));

  std::string_view host = text::trim(text.substr(0, colon));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Tested after the brackets are gone, so "[]:443" is refused as well as ":443".
  if (host.empty()) return std::unexpected(std::string("ss uri: empty host"));
  return HostPort{std::string(host), *port};
}

std::optional<std::vector<std::uint8_t>> b64_any(std::string_view input) {
  using base64::Alphabet;
  using base64::Padding;
  static constexpr std::pair<Alphabet, Padding> kVariants[] = {
      {Alphabet::url_safe, Padding::forbidden},
      {Alphabet::standard, Padding::forbidden},
      {Alphabet::url_safe, Padding::required},
      {Alphabet::standard, Padding::required},
  };
  // The first variant that decodes wins. The two alphabets differ only in "-" and "_" against "+"
  // and "/", so a text with none of these gives the same bytes in either, and one that mixes both
  // kinds fits no variant.
  for (const auto& [alphabet, padding] : kVariants) {
    if (auto bytes = base64::decode(input, alphabet, padding)) return std::move(*bytes);
  }
  return std::nullopt;
}

// ---- Shadowsocks JSON ------------------------------------------------------

std::expected<SsConfig, std::string> parse_shadowsocks(std::string_view input) {
  auto parsed = parse_json_text(input);
  if (!parsed) return std::unexpected("shadowsocks json: " + parsed.error());
  auto raw = read_raw(*parsed);
  if (!raw) return std::unexpected("shadowsocks json: " + raw.error());
  // Only the server is checked for content; an empty method or password passes through to the
  // caller.
  if (raw->server.empty()) return std::unexpected(std::string("shadowsocks: empty server"));

  SsConfig config;
  config.server = std::move(raw->server);
  config.server_port = raw->server_port;
  config.method = std::move(raw->method);
  config.password = std::move(raw->password);
  for (const auto& entry : raw->dns) {
    // Entries that are no address are dropped: a DNS list is a hint.
    if (auto ip = net::parse_ip(text::trim(entry))) config.dns.push_back(*ip);
  }
  return config;
}

// ---- WireGuard INI ---------------------------------------------------------

std::expected<WgConfig, std::string> parse(std::string_view input) { return parse(input, resolve_host_port); }

std::expected<WgConfig, std::string> parse(std::string_view input, const Resolver& resolver) {
  WgDraft draft;
  Section section = Section::none;
  std::size_t start = 0;
  // The "<=" lets a last line without a newline, or an empty text, pass through the loop once
  // more. It still ends, because the last round sets start to size + 1: for "a\nb" start goes 0,
  // 2, 4.
  while (start <= input.size()) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Cut before the line is examined, so a comment may follow a header or a value. Base64 keys
    // contain no "#" and are not shortened by this.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trim(line);
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string name = text::ascii_lower(line.substr(1, line.size() - 2));
      // An unknown header switches to none, so its lines are skipped instead of being credited to
      // the section before. The name is not trimmed inside the brackets: "[ Peer ]" counts as
      // unknown.
      section = name == "interface" ? Section::interface : name == "peer" ? Section::peer : Section::none;
      continue;
    }
    // The first "=" separates key and value, because Base64 keys often end in "=": "PublicKey =
    // abc=" gives the value "abc=".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::none) continue;
    const std::string key = text::ascii_lower(text::trim(line.substr(0, eq)));
    const std::string_view value = text::trim(line.substr(eq + 1));
    if (auto applied = apply(draft, section, key, value, resolver); !applied) {
      return std::unexpected(applied.error());
    }
  }

  // Checked only after the whole text, so the sections may come in either order. Addresses and
  // allowed IPs are not required and may stay empty.
  if (!draft.private_key) return std::unexpected(std::string("[Interface] PrivateKey missing"));
  if (!draft.public_key) return std::unexpected(std::string("[Peer] PublicKey missing"));
  if (!draft.endpoint) return std::unexpected(std::string("[Peer] Endpoint missing"));

  WgConfig config;
  // The three checks above guarantee that the optionals dereferenced here and below hold a value;
  // MTU, preshared key and keepalive are passed on as optionals.
  config.private_key = std::move(*draft.private_key);
  config.addresses = std::move(draft.addresses);
  config.dns = std::move(draft.dns);
  config.mtu = draft.mtu;
  config.peer.public_key = std::move(*draft.public_key);
  config.peer.preshared_key = std::move(draft.preshared_key);
  config.peer.endpoint = *draft.endpoint;
  config.peer.allowed_ips = std::move(draft.allowed_ips);
  config.peer.persistent_keepalive = draft.persistent_keepalive;
  return config;
}

std::expected<std::vector<net::SocketAddress>, std::string> resolve_host_port(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  // getaddrinfo needs a NUL-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string host(host_port.substr(0, colon));
  auto port = text::parse_int<std::uint16_t>(host_port.substr(colon + 1));
  if (!port) return std::unexpected(std::string("invalid port value"));
  // A C string would silently cut the name at a NUL byte.
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(std::string("host name contains a NUL byte"));
  }

  // Zeroed hints also mean no flags. Passing null instead would let glibc apply its own default
  // flags, AI_ADDRCONFIG among them.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Cleared so that an old errno value is not reported as the reason for this failure.
  errno = 0;
  // No service name is passed, so the addresses come back without a port; the parsed one is added
  // to each below.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected("failed to look up address information: " + gai_error_text(rc, errno));
  }
  // Takes ownership only after success, since a failed call leaves no list to free. The addresses
  // are copied out, so the list can go when the function returns.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<net::SocketAddress> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    addresses.push_back(net::SocketAddress{address_of(ai->ai_addr), *port});
  }
  // May be empty if no entry was IPv4 or IPv6; resolve_endpoint turns that into an error.
  return addresses;
}

// ---- comma lists -----------------------------------------------------------

std::vector<std::string> split_csv(std::string_view input) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // For "a,,b," start goes 0, 2, 3, 5, 6 and the items are "a" and "b". At 5, the size of the
  // text, substr still gives an empty view; beyond that it would throw, so the bound must stay
  // "<=".
  while (start <= input.size()) {
    auto comma = input.find(',', start);
    if (comma == std::string_view::npos) comma = input.size();
    const std::string_view item = text::trim(input.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

} // namespace velk_lib::vpn::parser
