/*
 * Feeds JSON text to load_client_config and checks the servers and locals it yields, or the exact
 * error text it returns. The tests share one good document, and the tables derive their variants
 * from it by a single substitution through replace(), so a changed result can be traced to that
 * one edit. Error strings are compared whole, which makes their wording and the path to the faulty
 * member part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "shadowsocks/config.hpp"

using namespace velk_shadowsocks;

namespace {

// The pieces join into one line without white space, and the tables search it byte for byte,
// commas included. "mode":"tcp_and_udp" occurs in both the local and the server, so rows aimed at
// the server's mode extend the search text with ,"password".
const char* const good =
    R"({"locals":[{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.255.0.2/24",)"
    R"("tun_interface_destination":"10.255.0.1/24","tun_interface_name":"velkss0"}],)"
    R"("servers":[{"method":"chacha20-ietf-poly1305","mode":"tcp_and_udp","password":"foobar",)"
    R"("server":"vpn.example.org","server_port":8388}]})";

// Changes the first match only. A search text that is absent fails the test, so a row cannot pass
// unnoticed on the unchanged document after an edit to it.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE does not stop the function, and std::string::replace throws when given npos as the
  // position.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

} // namespace

TEST(ShadowsocksConfig, LoadsTheClientDocument) {
  auto config = load_client_config(good);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->server_count(), 1u);
  EXPECT_EQ(config->local_count(), 1u);
  const auto& server = config->servers[0];
  EXPECT_EQ(server.host, "vpn.example.org");
  EXPECT_EQ(server.port, 8388);
  EXPECT_EQ(server.method, Method::chacha20_ietf_poly1305);
  // Loading already turns the password into the master key, sized for the method: 32 bytes here,
  // the same value the crypto tests expect for "foobar".
  EXPECT_EQ(velk_test::hex(server.master_key.span()),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(server.mode, Mode::tcp_and_udp);
  const auto& local = config->locals[0];
  EXPECT_EQ(local.interface_name, "velkss0");
  EXPECT_EQ(local.address.address.to_string(), "10.255.0.2");
  EXPECT_EQ(local.address.length, 24u);
  ASSERT_TRUE(local.destination);
  EXPECT_EQ(local.destination->address.to_string(), "10.255.0.1");
  EXPECT_EQ(local.mode, Mode::tcp_and_udp);
}

TEST(ShadowsocksConfig, AcceptsVariantsAndIgnoresUnknownMembers) {
  struct Row {
    std::string from, to;
  };
  // The upper-case row passes although method_from_name itself refuses upper case, so the loader
  // has to be the one that tolerates it. Unknown members are skipped whatever their type, null
  // included.
  const Row rows[] = {
      {R"("method":"chacha20-ietf-poly1305")", R"("method":"AES-128-GCM")"},
      {R"("method":"chacha20-ietf-poly1305")", R"("method":"xchacha20-ietf-poly1305")"},
      {R"("server_port":8388)", R"("server_port":8388,"timeout":300,"plugin":null)"},
      {R"(,"tun_interface_destination":"10.255.0.1/24")", ""},
      {R"("mode":"tcp_and_udp","password")", R"("password")"},
  };
  for (const auto& row : rows) {
    auto config = load_client_config(replace(good, row.from, row.to));
    // The streamed error() is evaluated only when the check fails, which is also the only time
    // there is an error to read.
    EXPECT_TRUE(config) << row.to << ": " << config.error();
  }
  // The table shows merely that a server without a mode loads. This pins the default: TCP only, so
  // UDP has to be asked for.
  auto defaulted = load_client_config(replace(good, R"("mode":"tcp_and_udp","password")", R"("password")"));
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->servers[0].mode, Mode::tcp_only);
}

TEST(ShadowsocksConfig, RefusesWhatItCannotServe) {
  struct Row {
    std::string from, to, error;
  };
  // A bad value is reported with the full path, as in servers[0].method, while an absent member is
  // reported against its parent, servers[0]. A port given as a string is refused, not converted.
  // The long interface name has 19 characters, above the 15 that Linux allows. The last two rows
  // rename the original array to "x", an ignored member, so that the text stays valid JSON.
  const Row rows[] = {
      {R"("method":"chacha20-ietf-poly1305")", R"("method":"aes-256-cfb")",
       R"(servers[0].method: method "aes-256-cfb" is not supported (only AEAD methods are))"},
      {R"("method":"chacha20-ietf-poly1305")", R"("method":"rc4-md5")",
       R"(servers[0].method: method "rc4-md5" is not supported (only AEAD methods are))"},
      {R"("method":"chacha20-ietf-poly1305")", R"("method":"rot13")",
       R"(servers[0].method: unknown method "rot13")"},
      {R"("method":"chacha20-ietf-poly1305",)", "", R"(servers[0]: missing member "method")"},
      {R"("password":"foobar",)", "", R"(servers[0]: missing member "password")"},
      {R"("password":"foobar")", R"("password":"")", "servers[0].password: must not be empty"},
      {R"("server":"vpn.example.org",)", "", R"(servers[0]: missing member "server")"},
      {R"("server_port":8388)", R"("server_port":0)",
       "servers[0].server_port: must be a port number from 1 to 65535"},
      {R"("server_port":8388)", R"("server_port":"8388")",
       "servers[0].server_port: must be a port number from 1 to 65535"},
      {R"("server_port":8388)", R"("server_port":70000)",
       "servers[0].server_port: must be a port number from 1 to 65535"},
      {R"("mode":"tcp_and_udp","password")", R"("mode":"both","password")",
       R"(servers[0].mode: must be "tcp_only", "udp_only" or "tcp_and_udp")"},
      {R"("protocol":"tun")", R"("protocol":"socks")",
       R"(locals[0].protocol: local protocol "socks" is not supported (only "tun" is))"},
      {R"(,"tun_interface_name":"velkss0")", "", R"(locals[0]: missing member "tun_interface_name")"},
      {R"("tun_interface_name":"velkss0")", R"("tun_interface_name":"a-name-far-too-long")",
       R"(locals[0].tun_interface_name: "a-name-far-too-long" is not a valid interface name)"},
      {R"("tun_interface_address":"10.255.0.2/24")", R"("tun_interface_address":"10.255.0.2/33")",
       R"(locals[0].tun_interface_address: "10.255.0.2/33" is not an IPv4 address with a prefix length (a.b.c.d/len))"},
      {R"("tun_interface_destination":"10.255.0.1/24")", R"("tun_interface_destination":"10.255.0.2/24")",
       "locals[0].tun_interface_destination: must differ from the interface address"},
      {R"("locals":[)", R"("locals":[],"x":[)", "locals: must be a non-empty array"},
      {R"("servers":[)", R"("servers":{},"x":[)", "servers: must be a non-empty array"},
  };
  for (const auto& row : rows) {
    auto config = load_client_config(replace(good, row.from, row.to));
    ASSERT_FALSE(config) << row.to;
    EXPECT_EQ(config.error(), row.error);
  }
  // Empty text, a root that is not an object, a cut document and a broken literal must all come
  // back as errors, not as exceptions. The messages are not compared.
  for (const char* text : {"", "[]", "{\"servers\":", "nul"}) {
    auto config = load_client_config(text);
    ASSERT_FALSE(config) << text;
  }
  // Both arrays are missing here, and the error names servers.
  EXPECT_EQ(load_client_config("{}").error(), R"(missing member "servers")");
}
