/*
 * Turns JSON text into a ClientConfig, or into an error text that names the place at fault.
 * load_client_config parses the document, checks that both lists are there, and hands each element
 * to read_server or read_local together with its path, such as "servers[0]", for use in messages.
 * The first failure ends the load, so no partly filled configuration is returned. Passwords become
 * master keys on the way, and the copies held by the parsed document are overwritten when the load
 * returns.
 */
#include "shadowsocks/config.hpp"

#include <algorithm>
#include <array>
#include <net/if.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velk_shadowsocks {

using nlohmann::json;

namespace {

// Methods of the older stream-cipher construction: known names, refused
// because they carry no integrity protection.
constexpr std::array stream_methods = {
    "rc4-md5",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "bf-cfb",
    "camellia-128-cfb",
    "camellia-192-cfb",
    "camellia-256-cfb",
    "cast5-cfb",
    "des-cfb",
    "idea-cfb",
    "rc2-cfb",
    "seed-cfb",
    "salsa20",
    "chacha20",
    "chacha20-ietf",
    "table",
    "none",
    "plain",
};

using Result = std::expected<void, std::string>;

// Builds the path used in messages: "servers[0]" and "method" give "servers[0].method".
std::string member_path(std::string_view where, std::string_view name) {
  return fmt::format("{}.{}", where, name);
}

// An explicit null counts as missing. The missing case reports the enclosing object, the wrong
// type reports the member itself. An empty string passes here, so callers that cannot use one
// check for it themselves.
std::expected<std::string, std::string> required_string(const json& object, std::string_view where,
                                                        const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null())
    return std::unexpected(fmt::format("{}: missing member \"{}\"", where, name));
  if (!it->is_string()) return std::unexpected(fmt::format("{}: must be a string", member_path(where, name)));
  return it->get<std::string>();
}

// Shared by servers and locals. A missing or null mode means tcp_only; a value of another type and
// an unknown word both fall through to the same error. The match is case-sensitive.
std::expected<Mode, std::string> read_mode(const json& object, std::string_view where) {
  const auto it = object.find("mode");
  if (it == object.end() || it->is_null()) return Mode::tcp_only;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "tcp_only") return Mode::tcp_only;
    if (text == "udp_only") return Mode::udp_only;
    if (text == "tcp_and_udp") return Mode::tcp_and_udp;
  }
  return std::unexpected(
      fmt::format("{}: must be \"tcp_only\", \"udp_only\" or \"tcp_and_udp\"", member_path(where, "mode")));
}

// Reads the members in a fixed order and stops at the first bad one. The method has to come before
// the password, because it decides the length of the derived key.
std::expected<ServerConfig, std::string> read_server(const json& object, std::string_view where) {
  if (!object.is_object()) return std::unexpected(fmt::format("{}: must be an object", where));
  ServerConfig server;
  auto host = required_string(object, where, "server");
  if (!host) return std::unexpected(host.error());
  if (host->empty())
    return std::unexpected(fmt::format("{}: must not be empty", member_path(where, "server")));
  server.host = std::move(*host);

  const auto port = object.find("server_port");
  if (port == object.end() || port->is_null())
    return std::unexpected(fmt::format("{}: missing member \"server_port\"", where));
  // The type test runs first, so get is reached only for a non-negative integer: -1, 443.0 and
  // "443" are all refused by it. The range is tested at 64 bits, before the narrowing cast below;
  // 65536 would otherwise turn into 0.
  if (!port->is_number_unsigned() || port->get<std::uint64_t>() < 1 || port->get<std::uint64_t>() > 65535)
    return std::unexpected(
        fmt::format("{}: must be a port number from 1 to 65535", member_path(where, "server_port")));
  server.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());

  auto method_text = required_string(object, where, "method");
  if (!method_text) return std::unexpected(method_text.error());
  // Both lookups below use the lowered name, while the errors quote the text as it was written.
  const std::string lowered = velk_lib::text::ascii_lower(*method_text);
  const auto method = method_from_name(lowered);
  if (!method) {
    // This search only picks the message, as the method is refused either way: "aes-256-cfb" is
    // reported as not supported, a name in neither list as unknown.
    for (const char* stream : stream_methods)
      if (lowered == stream)
        return std::unexpected(fmt::format("{}: method \"{}\" is not supported (only AEAD methods are)",
                                           member_path(where, "method"), *method_text));
    return std::unexpected(
        fmt::format("{}: unknown method \"{}\"", member_path(where, "method"), *method_text));
  }
  server.method = *method;

  auto password = required_string(object, where, "password");
  if (!password) return std::unexpected(password.error());
  if (password->empty())
    return std::unexpected(fmt::format("{}: must not be empty", member_path(where, "password")));
  // Needs server.method to be set already: aes-128-gcm takes a 16-byte key, the other methods 32
  // bytes.
  server.master_key = derive_master_key(*password, key_size(server.method));
  // Clears this local copy. The one inside the JSON document is cleared separately, when
  // load_client_config returns.
  std::fill(password->begin(), password->end(), '\0');

  auto mode = read_mode(object, where);
  if (!mode) return std::unexpected(mode.error());
  server.mode = *mode;
  return server;
}

// The protocol is checked first, so an entry of another kind is refused for that and not for
// lacking the tun members.
std::expected<TunLocalConfig, std::string> read_local(const json& object, std::string_view where) {
  if (!object.is_object()) return std::unexpected(fmt::format("{}: must be an object", where));
  auto protocol = required_string(object, where, "protocol");
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol != "tun")
    return std::unexpected(fmt::format("{}: local protocol \"{}\" is not supported (only \"tun\" is)",
                                       member_path(where, "protocol"), *protocol));
  TunLocalConfig local;
  auto name = required_string(object, where, "tun_interface_name");
  if (!name) return std::unexpected(name.error());
  // IFNAMSIZ counts the terminating NUL, hence >=: with the Linux value of 16, a name may have at
  // most 15 characters.
  if (name->empty() || name->size() >= IFNAMSIZ || name->find_first_of("/ \t\n:") != std::string::npos)
    return std::unexpected(fmt::format("{}: \"{}\" is not a valid interface name",
                                       member_path(where, "tun_interface_name"), *name));
  local.interface_name = std::move(*name);

  auto address = required_string(object, where, "tun_interface_address");
  if (!address) return std::unexpected(address.error());
  auto prefix = parse_ipv4_prefix(*address);
  if (!prefix)
    return std::unexpected(
        fmt::format("{}: {}", member_path(where, "tun_interface_address"), prefix.error()));
  local.address = *prefix;

  // The object is const, and operator[] on a const json must not be given an absent key, so
  // contains has to be tested first.
  if (object.contains("tun_interface_destination") && !object["tun_interface_destination"].is_null()) {
    auto dest = required_string(object, where, "tun_interface_destination");
    if (!dest) return std::unexpected(dest.error());
    auto dprefix = parse_ipv4_prefix(*dest);
    if (!dprefix)
      return std::unexpected(
          fmt::format("{}: {}", member_path(where, "tun_interface_destination"), dprefix.error()));
    if (dprefix->address == local.address.address)
      return std::unexpected(fmt::format("{}: must differ from the interface address",
                                         member_path(where, "tun_interface_destination")));
    local.destination = *dprefix;
  }

  auto mode = read_mode(object, where);
  if (!mode) return std::unexpected(mode.error());
  local.mode = *mode;
  return local;
}

} // namespace

std::expected<Ipv4Prefix, std::string> parse_ipv4_prefix(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(
        fmt::format("\"{}\" is not an IPv4 address with a prefix length (a.b.c.d/len)", text));
  };
  const auto slash = text.find('/');
  // With no slash, find returns npos and substr then takes the whole text.
  const std::string_view addr_text = text.substr(0, slash);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v4(std::string(addr_text), ec);
  if (ec) return bad();
  Ipv4Prefix prefix{addr, 32};
  if (slash != std::string_view::npos) {
    // The value is unsigned, so only the upper bound needs a test; /0 is accepted and /33 is not.
    auto len = velk_lib::text::parse_int<unsigned>(text.substr(slash + 1));
    if (!len || *len > 32) return bad();
    prefix.length = *len;
  }
  return prefix;
}

// Overwrites the servers' passwords in a parsed document before it is freed.
void wipe_passwords(json& doc) {
  // The shape is tested step by step because this runs after failed loads too, when the document
  // may not be an object or "servers" may hold anything.
  if (!doc.is_object()) return;
  const auto servers = doc.find("servers");
  if (servers == doc.end() || !servers->is_array()) return;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    const auto password = server.find("password");
    if (password == server.end() || !password->is_string()) continue;
    // Takes a reference to the document's own string; filling a copy would leave the password in
    // place.
    auto& text = password->get_ref<std::string&>();
    std::fill(text.begin(), text.end(), '\0');
  }
}

std::expected<ClientConfig, std::string> load_client_config(std::string_view json_text) {
  // The false turns exceptions off: a syntax error yields a discarded value, which the next line
  // tests for.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("configuration is not valid JSON"));
  // A guard, so that every return below wipes the passwords, including the early ones on errors.
  // It is declared after doc and therefore destroyed before it, while the document still exists.
  struct Wipe {
    json& doc;
    ~Wipe() { wipe_passwords(doc); }
  } wipe{doc};
  if (!doc.is_object()) return std::unexpected(std::string("configuration must be a JSON object"));

  ClientConfig config;
  // Both lists are checked before either is read, so a missing "locals" is reported ahead of a
  // mistake inside a server. It also means the doc[...] lookups below find existing arrays; on a
  // non-const json, operator[] would insert a null for an absent key.
  for (const char* list : {"servers", "locals"}) {
    const auto it = doc.find(list);
    if (it == doc.end() || it->is_null()) return std::unexpected(fmt::format("missing member \"{}\"", list));
    if (!it->is_array() || it->empty())
      return std::unexpected(fmt::format("{}: must be a non-empty array", list));
  }
  const json& servers = doc["servers"];
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto server = read_server(servers[i], fmt::format("servers[{}]", i));
    if (!server) return std::unexpected(server.error());
    config.servers.push_back(std::move(*server));
  }
  const json& locals = doc["locals"];
  for (std::size_t i = 0; i < locals.size(); ++i) {
    auto local = read_local(locals[i], fmt::format("locals[{}]", i));
    if (!local) return std::unexpected(local.error());
    config.locals.push_back(std::move(*local));
  }
  return config;
}

} // namespace velk_shadowsocks
