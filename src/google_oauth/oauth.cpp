/*
 * Signs a user in with Google through the browser and returns the e-mail address from the ID
 * token. run_inner listens on a loopback port, opens the authorization URL, takes one redirect
 * request, compares its state and passes the code to exchange_code through run_blocking; that
 * posts it to the token endpoint and lets extract_email check the claims. The verifier, state and
 * redirect address made at the start tie the steps together: the URL carries the verifier's hash,
 * and the exchange sends the verifier itself with the same redirect address. Failures come back as
 * text, and the first one ends the sign-in.
 */
#include "google_oauth/oauth.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/blocking.hpp"
#include "api/http.hpp"
#include "api/settings.hpp"
#include "secure_store/random.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace velk_lib::google_oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The most that is read while looking for the end of the request line; a line whose CRLF lies
// beyond it counts as no request.
constexpr std::size_t request_buffer_size = 8192;

const std::string success_html =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Velk</title><style>body{margin:0;height:100vh;)"
    R"(display:flex;align-items:center;justify-content:center;font-family:-apple-system,Segoe UI,Roboto,sans-serif;)"
    R"(background:#0b0b0d;color:#eaeaea}.card{text-align:center;padding:32px 40px}h1{font-size:18px;margin:0 0 8px})"
    R"(p{font-size:14px;color:#9aa0a6;margin:0}</style></head><body><div class="card"><h1>Sign-in complete</h1>)"
    R"(<p>You can close this tab and return to Velk.</p></div></body></html>)";
const std::string failure_html =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Velk</title><style>body{margin:0;height:100vh;)"
    R"(display:flex;align-items:center;justify-content:center;font-family:-apple-system,Segoe UI,Roboto,sans-serif;)"
    R"(background:#0b0b0d;color:#eaeaea}.card{text-align:center;padding:32px 40px})"
    R"(h1{font-size:18px;margin:0 0 8px;color:#f28b82}p{font-size:14px;color:#9aa0a6;margin:0}</style></head>)"
    R"(<body><div class="card"><h1>Sign-in failed</h1><p>Return to Velk to try again.</p></div></body></html>)";

// The URL-safe alphabet uses "-" and "_" in place of "+" and "/", and form_encode passes both
// through unchanged.
std::string b64url(std::span<const std::uint8_t> bytes) {
  return base64::encode(bytes, base64::Alphabet::url_safe, false);
}

// The -1 for a character that is no hex digit makes percent_decode keep the "%" as plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Serves both the authorization query and the token request body. Pairs keep their order: a = "x
// y" and b = "1&2" give "a=x+y&b=1%262".
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// An unset field means the parameter did not come as name=value; "code=" sets code to an empty
// string.
struct Redirect {
  std::optional<std::string> code, state, error;
};

// The line must hold at least two words, since the second is read without a check; run_inner tests
// that first. "GET /?code=4%2Fab&state=xy HTTP/1.1" gives code "4/ab" and state "xy".
Redirect parse_request_line(std::string_view line) {
  Redirect r;
  auto parts = text::split_whitespace(line);
  std::string_view target = parts[1];
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without an "&" amp is npos: substr takes the whole rest and the next line empties the query,
    // which ends the loop.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Decoding comes after the split, so an escaped "&" or "=" inside a value does not cut it.
    // When a name is repeated, the last value wins.
    std::string name = percent_decode(piece.substr(0, eq));
    std::string value = percent_decode(piece.substr(eq + 1));
    if (name == "code")
      r.code = value;
    else if (name == "state")
      r.state = value;
    else if (name == "error")
      r.error = value;
  }
  return r;
}

// Both pages go out with status 200. The write's result is dropped, so a browser that has already
// gone does not change the outcome of the sign-in. The reply lives in the coroutine's frame until
// the write has finished.
asio::awaitable<void> answer(tcp::socket& socket, const std::string& page) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  (void)co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Blocks its thread until the request ends, with a limit of 30 seconds, so it must not be called
// directly on a runtime thread.
std::expected<std::string, std::string> exchange_code(const Settings& settings, const std::string& code,
                                                      const std::string& redirect_uri,
                                                      const std::string& verifier, std::stop_token stop) {
  api::http::Request request;
  request.method = "POST";
  request.url = settings.token_endpoint;
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.body = form({{"code", code},
                       {"client_id", settings.client_id},
                       {"client_secret", settings.client_secret},
                       {"redirect_uri", redirect_uri},
                       {"grant_type", "authorization_code"},
                       {"code_verifier", verifier}});
  request.total_limit = std::chrono::seconds(30);
  auto response = api::http::perform(request, std::move(stop));
  if (!response) return std::unexpected("Token exchange failed: " + response.error());
  if (response->body_error) return std::unexpected("Token response parse: " + *response->body_error);
  auto token = read_token_response(response->body);
  if (!token) return std::unexpected("Token response parse: " + token.error());
  // The HTTP status is not looked at here: an OAuth refusal is recognised by the error member of
  // its JSON body. It is tested before id_token, so the server's reason is reported rather than a
  // missing token.
  if (token->error) {
    std::string text = "Google token error: " + *token->error;
    if (token->error_description) text += " \u2014 " + *token->error_description;
    return std::unexpected(text);
  }
  if (!token->id_token) return std::unexpected(std::string("No id_token in response."));
  return extract_email(*token->id_token, settings);
}

} // namespace

std::string_view success_page() { return success_html; }
std::string_view failure_page() { return failure_html; }

Settings configured_settings() {
  return Settings{std::string(api::google_auth_endpoint()), std::string(api::google_token_endpoint()),
                  std::string(api::google_client_id()), std::string(api::google_client_secret()),
                  std::string(api::google_issuer())};
}

// An empty result means that the settings are complete; otherwise it is a message naming each
// empty one.
std::string missing_settings(const Settings& settings) {
  const std::pair<const std::string*, const char*> named[] = {
      {&settings.client_id, "VELK_GOOGLE_CLIENT_ID"},
      {&settings.client_secret, "VELK_GOOGLE_CLIENT_SECRET"},
      {&settings.auth_endpoint, "VELK_GOOGLE_AUTH_ENDPOINT"},
      {&settings.token_endpoint, "VELK_GOOGLE_TOKEN_ENDPOINT"},
      {&settings.issuer, "VELK_GOOGLE_ISSUER"},
  };
  std::vector<const char*> missing;
  for (const auto& [value, name] : named)
    if (value->empty()) missing.push_back(name);
  if (missing.empty()) return {};
  std::string text = "This build has no Google sign-in: configure it with ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Only the last name is joined with "and": three missing names read "A, B and C", two read "A
    // and B".
    if (i > 0) text += i + 1 == missing.size() ? " and " : ", ";
    text += missing[i];
  }
  return text;
}

// n counts random bytes, not characters; Base64 writes four characters for three bytes. The 64
// bytes used for the verifier give a length within the 43 to 128 characters PKCE allows.
std::string random_b64url(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  secure_store::random_bytes(bytes);
  return b64url(bytes);
}

// Twelve bytes are 96 random bits, written as 16 characters.
std::string random_throwaway_password() { return random_b64url(12); }

// The hash covers the verifier's text, not the random bytes behind it, because the server repeats
// this computation on the code_verifier it receives.
std::string pkce_challenge(std::string_view verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return b64url(digest);
}

// "a%2Fb+c" becomes "a/b c", and a "%" without two hex digits after it stays as it is. UTF-8 is
// repaired only at the end, since one character can span several escapes, such as "%C3%A9".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" has size 3, so at i = 0 the test 2 < 3 holds,
    // while "%4" fails it.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  return text::utf8_lossy(bytes);
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 held in a signed char would make c >> 4 a negative
  // index. The byte 0xC3 gives hex[12] and hex[3], so "%C3".
  for (unsigned char c : text) {
    // These are the characters that form encoding leaves alone; "~" is not among them and becomes
    // "%7E".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only the three named members are read. An absent or null member leaves its field unset, while
// one of another type fails the whole read.
std::expected<TokenResponse, std::string> read_token_response(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected a token response object"));
  TokenResponse token;
  for (auto [name, member] : {std::pair{"id_token", &token.id_token}, std::pair{"error", &token.error},
                              std::pair{"error_description", &token.error_description}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected("invalid type for " + std::string(name) + ", expected a string");
    *member = it->get<std::string>();
  }
  return token;
}

// The time is a parameter so that a caller can fix it; the overload below passes the system clock.
// Issuer, audience, expiry, verification and address are tested in that order, and the first
// failure decides the message.
std::expected<std::string, std::string> extract_email(std::string_view id_token, const Settings& settings,
                                                      std::chrono::system_clock::time_point now) {
  auto dot = id_token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string("Malformed id_token (no payload)."));
  // The token has the form header.payload.signature, so the payload lies between the first two
  // dots. With only one dot, find gives npos and the rest is kept whole.
  std::string_view payload = id_token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64::decode(payload, base64::Alphabet::url_safe, base64::Padding::forbidden);
  if (!bytes) return std::unexpected("id_token base64: " + bytes.error().message());
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(bytes->begin(), bytes->end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("id_token json: " + std::string(e.what()));
  }
  // Null stands both for a missing claim and for claims that are no object, so each check below
  // covers the two with one test. The pointer refers into claims and is valid only while that
  // lives.
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!claims.is_object()) return nullptr;
    auto it = claims.find(name);
    return it == claims.end() ? nullptr : &*it;
  };
  const auto* iss = member("iss");
  // The empty test stops an unset issuer from matching a token whose iss is an empty string; the
  // client id gets the same treatment below.
  if (settings.issuer.empty() || !iss || !iss->is_string() || iss->get<std::string>() != settings.issuer) {
    return std::unexpected(std::string("id_token issuer does not match."));
  }
  const auto* aud = member("aud");
  bool audience = false;
  // A JWT may carry its audience as one string or as an array; in an array one entry equal to the
  // client id is enough, and entries that are not strings are passed over.
  if (aud && aud->is_string()) audience = aud->get<std::string>() == settings.client_id;
  if (aud && aud->is_array()) {
    for (const auto& a : *aud)
      audience = audience || (a.is_string() && a.get<std::string>() == settings.client_id);
  }
  if (settings.client_id.empty() || !audience) {
    return std::unexpected(std::string("id_token audience does not match this client."));
  }
  const auto* exp = member("exp");
  if (!exp || !exp->is_number()) return std::unexpected(std::string("id_token has no expiry."));
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  // exp is in seconds since 1970 and there is no leeway: at time 1000, an exp of 1000 counts as
  // expired and 1001 passes.
  if (!(exp->get<double>() > now_s)) return std::unexpected(std::string("id_token has expired."));
  const auto* verified = member("email_verified");
  // Only the JSON value true passes; the string "true" is refused.
  if (!verified || !verified->is_boolean() || !verified->get<bool>()) {
    return std::unexpected(std::string("id_token e-mail address is not verified."));
  }
  const auto* email = member("email");
  if (!email || !email->is_string()) return std::unexpected(std::string("id_token missing email claim."));
  return email->get<std::string>();
}

std::expected<std::string, std::string> extract_email(std::string_view id_token, const Settings& settings) {
  return extract_email(id_token, settings, std::chrono::system_clock::now());
}

// The parameters are taken by value, so the coroutine's frame holds its own copies across every
// suspension.
asio::awaitable<std::expected<std::string, std::string>> run_inner(std::shared_ptr<UrlOpener> opener,
                                                                   Settings settings) {
  if (std::string missing = missing_settings(settings); !missing.empty()) co_return std::unexpected(missing);
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, which local_endpoint reports afterwards. Binding to
  // the loopback address keeps the listener off the network, and listening before the browser
  // opens means that the redirect cannot arrive too early.
  if (!ec) listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("Could not start local server: " + ec.message());
  auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port());

  // The verifier stays here until the exchange and only its hash goes into the URL, so the code
  // cannot be redeemed by someone who saw just the URL and the redirect. The state is a separate
  // value that the redirect must bring back.
  const std::string verifier = random_b64url(64);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_b64url(32);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) co_return std::unexpected(std::string("Bad auth URL: out of memory"));
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, settings.auth_endpoint.c_str(), 0);
      uc != CURLUE_OK) {
    co_return std::unexpected("Bad auth URL: " + std::string(curl_url_strerror(uc)));
  }
  const std::string query = form({{"client_id", settings.client_id},
                                  {"redirect_uri", redirect_uri},
                                  {"response_type", "code"},
                                  {"scope", "openid email profile"},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"},
                                  {"state", state},
                                  {"access_type", "online"},
                                  {"prompt", "select_account"}});
  // The pairs go after any query the endpoint has, before any fragment;
  // the URL parser only validates (it would re-case our percent escapes).
  std::string url = settings.auth_endpoint;
  std::string fragment;
  // Text after "#" is not sent to a server, so the query has to go in front of it: "p?x=1#f"
  // becomes "p?x=1&", the query, then "#f".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  // Three cases: no "?" yet adds one, a trailing "?" or "&" needs nothing more, and an existing
  // query is continued with "&".
  url += (url.find('?') == std::string::npos ? "?" : (url.ends_with("?") || url.ends_with("&") ? "" : "&"));
  url += query + fragment;

  // A browser that does not open is no failure of the sign-in: the address is printed and the wait
  // goes on, so the user can open it by hand.
  if (auto opened = opener->open(url); !opened) {
    std::fprintf(stderr, "[google_oauth] Could not open browser (%s). Visit: %s\n", opened.error().c_str(),
                 url.c_str());
  }

  // One connection only; later ones wait in the backlog until the listener closes.
  auto [accept_error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return std::unexpected("Listener accept failed: " + accept_error.message());
  std::vector<char> buffer(request_buffer_size, '\0');
  std::size_t filled = 0;
  std::size_t line_end = std::string_view::npos;
  // TCP may deliver the request line in pieces. Each round searches from the start of the buffer,
  // so a CR and LF split between two reads are still found.
  while (filled < buffer.size()) {
    auto free_space = asio::buffer(buffer.data() + filled, buffer.size() - filled);
    auto [read_error, n] = co_await socket.async_read_some(free_space, asio::as_tuple(asio::use_awaitable));
    filled += n;
    line_end = std::string_view(buffer.data(), filled).find("\r\n");
    if (line_end != std::string_view::npos) break;
    // End of stream is left to the check after the loop, which reports a missing line just as it
    // does for a full buffer.
    if (read_error == asio::error::eof) break;
    if (read_error) co_return std::unexpected("Read redirect: " + read_error.message());
  }
  if (line_end == std::string_view::npos) {
    co_return std::unexpected(std::string("No HTTP request received on loopback."));
  }
  std::string line = text::utf8_lossy(std::string_view(buffer.data(), line_end));
  if (text::split_whitespace(line).size() < 2)
    co_return std::unexpected(std::string("Malformed request line."));
  Redirect r = parse_request_line(line);

  // The state is checked before the page is chosen, so the browser never
  // reports success for a forged or failed sign-in.
  if (r.code && r.state) {
    if (*r.state != state) {
      co_await answer(socket, failure_html);
      co_return std::unexpected(std::string("OAuth state mismatch \u2014 possible CSRF."));
    }
    co_await answer(socket, success_html);
  } else {
    co_await answer(socket, failure_html);
    // A refused consent comes back with an error parameter and no code, so Google's reason goes
    // ahead of the general message.
    if (r.error) co_return std::unexpected("Google returned error: " + *r.error);
    co_return std::unexpected(std::string("Redirect missing code/state."));
  }

  // The code is set here, since the branch for a missing code or state has already returned.
  const std::string code = *r.code;
  // Abandoning the sign-in stops the exchange too.
  std::function<std::expected<std::string, std::string>(std::stop_token)> exchange =
      [settings, code, redirect_uri, verifier](std::stop_token stop) {
        // The lambda captures copies, so the exchange does not depend on this coroutine's frame.
        return exchange_code(settings, code, redirect_uri, verifier, std::move(stop));
      };
  auto email = co_await api::run_blocking(std::move(exchange));
  co_return email;
}

} // namespace velk_lib::google_oauth
