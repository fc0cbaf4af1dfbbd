// A stand-in for the provider's account backend, for end-to-end tests and for
// trying the product without a provider account. HTTPS only: the programs
// refuse any other backend address.
//
//   velk_fake_backend --listen HOST:PORT --cert PEM --key PEM --accounts JSON
//                     [--account USER:PASSWORD]... [--log FILE] [--ready-file FILE]
//
// The accounts file:
//   {
//     "code": "4242",                     // the one-time code every e-mail would carry
//     "accounts": [{"username": "...", "password": "..."}],
//     "servers": [{ ...ServerInformation members, passed to sign-in replies...,
//                   "configs": {"wireguard": TEXT, "openvpn": TEXT, "shadowsocks": TEXT} }]
//   }
// where TEXT is the plain configuration, or {"file": PATH} to read it from a
// file. Downloads answer it encrypted with `openssl enc` under the key the
// client derives from the user name and password.
//
// GET /ip answers the address the request came from, so the same host also
// serves as the public-address echo (an https one, as the programs require).
//
// Every request is logged to FILE as one JSON line: time, method, path,
// query, body (password values replaced) and the code answered. Port 0 picks
// a free port; the port is written to the ready file once the server listens.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/net_addr.hpp"
#include "util/process.hpp"

namespace {

using json = nlohmann::json;

struct Account {
  std::string password;
  bool verified = true;       // false until a sign-up code has been confirmed
  bool reset_asked = false;   // a reset code was sent
  bool reset_allowed = false; // ... and confirmed: the next reset-password may set a password
};

struct Server {
  json entry;                                 // what sign-in replies list
  std::map<std::string, std::string> configs; // kind -> plain text
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string cert, key, accounts_file, log_file, ready_file;
  std::vector<std::string> extra_accounts;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "velk_fake_backend: %s\n", text.c_str());
  std::exit(2);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The key text that the client derives: user "_" password repeated to 32
// bytes, as hex for openssl; the IV is its first 16 bytes.
std::string key_hex(const std::string& user, const std::string& password) {
  const std::string joined = user + "_" + password;
  std::string key;
  while (key.size() < 32) key += joined;
  key.resize(32);
  std::string hex;
  char pair[3];
  for (unsigned char c : key) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

// Encrypted with the openssl command line, independent of the client's code.
std::optional<std::string> encrypt(const std::string& user, const std::string& password,
                                   const std::string& plain) {
  const std::string key = key_hex(user, password);
  velk_lib::process::Options o;
  o.stdin_data = plain;
  o.timeout = std::chrono::seconds(10);
  auto out = velk_lib::process::run(
      {"openssl", "enc", "-aes-256-cbc", "-e", "-base64", "-A", "-K", key, "-iv", key.substr(0, 32)}, o);
  if (!out || !out->success()) return std::nullopt;
  return out->out;
}

std::string iso_day_in(int days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d 23:59:59", &tm);
  return text;
}

json redacted(json body) {
  if (!body.is_object()) return body;
  for (const char* key : {"password", "password_confirmation"}) {
    if (body.contains(key)) body[key] = "[redacted]";
  }
  return body;
}

class Backend {
public:
  explicit Backend(const Options& o) {
    json file;
    try {
      file = json::parse(read_file(o.accounts_file));
    } catch (const json::exception& e) {
      die(o.accounts_file + ": " + e.what());
    }
    code_ = file.value("code", std::string("4242"));
    for (const auto& a : file.value("accounts", json::array())) {
      accounts_[a.at("username").get<std::string>()] = Account{a.at("password").get<std::string>()};
    }
    for (const auto& text : o.extra_accounts) {
      const auto colon = text.find(':');
      if (colon == std::string::npos || colon == 0) die("--account takes USER:PASSWORD");
      accounts_[text.substr(0, colon)] = Account{text.substr(colon + 1)};
    }
    for (auto entry : file.value("servers", json::array())) {
      Server s;
      const json configs = entry.contains("configs") ? entry["configs"] : json::object();
      for (const auto& [kind, value] : configs.items()) {
        s.configs[kind] =
            value.is_string() ? value.get<std::string>() : read_file(value.at("file").get<std::string>());
      }
      entry.erase("configs");
      s.entry = std::move(entry);
      servers_.push_back(std::move(s));
    }
    if (!o.log_file.empty()) {
      log_.open(o.log_file, std::ios::app);
      if (!log_) die("cannot write " + o.log_file);
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    json body = json::parse(req.body, nullptr, false);
    json reply;
    if (req.path == "/ping.php") {
      // The probe proves it reached this backend by finding its nonce echoed.
      std::string query = req.target.substr(std::min(req.target.size(), req.target.find('?') + 1));
      res.set_content("pong " + query, "text/plain");
      record(req, body, 200);
      return;
    }
    if (req.path == "/ip" && req.method == "GET") {
      // The public-address echo: the address this request came from.
      res.set_content(req.remote_addr + "\n", "text/plain");
      record(req, body, 200);
      return;
    }
    if (req.method != "POST" || !req.path.starts_with("/v1/app/")) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      record(req, body, 404);
      return;
    }
    if (!body.is_object()) {
      reply = {{"code", 400}, {"message", "The request is not a JSON object"}};
    } else {
      reply = answer(req.path.substr(8), body);
    }
    res.set_content(reply.dump(), "application/json");
    record(req, body, reply.value("code", 0));
  }

private:
  static std::string text_of(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  json answer(const std::string& call, const json& body) {
    const std::string user = text_of(body, "username");
    const std::string password = text_of(body, "password");
    auto account = accounts_.find(user);
    const bool known = account != accounts_.end();
    auto refuse = [](int code, const char* message) { return json{{"code", code}, {"message", message}}; };

    if (call == "login") {
      if (!known || account->second.password != password)
        return refuse(401, "Incorrect e-mail address or password");
      if (!account->second.verified) return refuse(403, "Please confirm your e-mail address first");
      return {{"code", 200}, {"message", "Login successful"}, {"data", account_data(user, account->second)}};
    }
    if (call == "sign-up") {
      if (user.find('@') == std::string::npos) return refuse(422, "Please enter a valid e-mail address");
      if (password.empty()) return refuse(422, "Please choose a password");
      if (password != text_of(body, "password_confirmation"))
        return refuse(422, "The passwords do not match");
      if (known && account->second.verified)
        return refuse(409, "An account with this e-mail address already exists");
      accounts_[user] = Account{password, false};
      mail(user, "sign-up");
      return {{"code", 200}, {"message", "We sent a code to your e-mail address"}, {"data", json::object()}};
    }
    if (call == "token-verification") {
      if (!known || text_of(body, "token") != code_) return refuse(422, "The code is not valid");
      Account& a = account->second;
      if (!a.verified)
        a.verified = true;
      else if (a.reset_asked)
        a.reset_allowed = true;
      else
        return refuse(422, "The code is not valid");
      return {{"code", 200}, {"message", "Code confirmed"}};
    }
    if (call == "resend-email-verification") {
      if (!known || account->second.verified)
        return refuse(404, "No sign-up is waiting for this e-mail address");
      mail(user, "sign-up");
      return {{"code", 200}, {"message", "We sent a new code"}};
    }
    if (call == "reset-password-token-request") {
      if (!known) return refuse(404, "No account with this e-mail address");
      account->second.reset_asked = true;
      account->second.reset_allowed = false;
      mail(user, "password reset");
      return {{"code", 200}, {"message", "We sent a code to your e-mail address"}};
    }
    if (call == "reset-password") {
      if (!known || !account->second.reset_allowed) return refuse(403, "Please confirm the reset code first");
      if (password.empty() || password != text_of(body, "password_confirmation"))
        return refuse(422, "The passwords do not match");
      account->second = Account{password};
      return {{"code", 200}, {"message", "Your password has been changed"}};
    }
    for (const char* kind : {"wireguard", "openvpn", "shadowsocks"}) {
      if (call != std::string(kind) + "-user-con-download") continue;
      if (!known || account->second.password != password || !account->second.verified)
        return refuse(401, "Incorrect e-mail address or password");
      const Server* server = find_server(body);
      if (!server) return refuse(404, "This server is not available for your account");
      auto config = server->configs.find(kind);
      if (config == server->configs.end())
        return refuse(404, "This server has no configuration of that kind");
      auto sealed = encrypt(user, password, config->second);
      if (!sealed) return refuse(500, "The configuration could not be prepared");
      return {{"code", 200}, {"message", "Configuration ready"}, {"data", *sealed}};
    }
    return refuse(404, "Unknown request");
  }

  const Server* find_server(const json& body) const {
    auto id = body.find("vpnServerId");
    auto ip = body.find("ipId");
    if (id == body.end() || ip == body.end() || !id->is_number_integer() || !ip->is_number_integer())
      return nullptr;
    for (const auto& s : servers_) {
      if (s.entry.value("vpn_server_id", json()) == *id && s.entry.value("ip_id", json()) == *ip) return &s;
    }
    return nullptr;
  }

  json account_data(const std::string& user, const Account& a) const {
    json servers = json::array();
    for (const auto& s : servers_) servers.push_back(s.entry);
    return {{"user_info",
             {{"user_name", user},
              {"user_password", a.password},
              {"subscription_end_action", "renew"},
              {"expire_in_days", 30},
              {"validity_date", iso_day_in(30)},
              {"is_user_expired", false}}},
            {"servers", std::move(servers)},
            {"user_type", 1},
            {"user_status", 1},
            {"show_banner", false}};
  }

  // Stands for the e-mail a real backend sends: the log says the code went out.
  void mail(const std::string& user, const char* purpose) {
    std::fprintf(stderr, "velk_fake_backend: %s code for %s: %s\n", purpose, user.c_str(), code_.c_str());
  }

  void record(const httplib::Request& req, const json& body, int code) {
    if (!log_.is_open()) return;
    json params = json::object();
    for (const auto& [k, v] : req.params) params[k] = v;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json line = {{"time_ms", now},
                 {"method", req.method},
                 {"path", req.path},
                 {"query", std::move(params)},
                 {"content_type", req.get_header_value("Content-Type")},
                 {"body", body.is_discarded() ? json(req.body) : redacted(body)},
                 {"code", code}};
    log_ << line.dump() << "\n" << std::flush;
  }

  std::mutex mutex_;
  std::string code_;
  std::map<std::string, Account> accounts_;
  std::vector<Server> servers_;
  std::ofstream log_;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen")
      o.listen = value();
    else if (arg == "--cert")
      o.cert = value();
    else if (arg == "--key")
      o.key = value();
    else if (arg == "--accounts")
      o.accounts_file = value();
    else if (arg == "--account")
      o.extra_accounts.push_back(value());
    else if (arg == "--log")
      o.log_file = value();
    else if (arg == "--ready-file")
      o.ready_file = value();
    else
      die("unknown argument " + arg);
  }
  if (o.cert.empty() || o.key.empty()) die("--cert and --key are required: the programs speak https only");
  if (o.accounts_file.empty()) die("--accounts is required");
  return o;
}

} // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  auto at = velk_lib::net::parse_socket_address(options.listen);
  if (!at) die("--listen: " + at.error());
  Backend backend(options);

  httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
  if (!server.is_valid()) die("cannot load the certificate or key");
  auto handler = [&](const httplib::Request& req, httplib::Response& res) { backend.handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string host = velk_lib::net::to_string(at->ip);
  int port = at->port;
  if (port == 0)
    port = server.bind_to_any_port(host);
  else if (!server.bind_to_port(host, port))
    port = -1;
  if (port < 0) die("cannot listen on " + options.listen);
  if (!options.ready_file.empty()) {
    const std::string tmp = options.ready_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, options.ready_file);
  }
  std::fprintf(stderr, "velk_fake_backend: listening on https://%s:%d/\n", host.c_str(), port);
  return server.listen_after_bind() ? 0 : 1;
}
