/*
 * Fills the table of named tasks the page calls and runs the coroutines behind them. A task turns
 * its JSON arguments into typed values, drives the engine front where it needs one, and answers
 * with JSON or an error text. Connecting runs in a fixed order: read the credentials, obtain a
 * configuration, push the stored preferences to the front, connect, then record the ids in the
 * store. Disconnecting later reads those ids back to tell the backend which connection ended. The
 * store is thus the only state that links one command to the next.
 */
#include "vpn/desktop/commands.hpp"

#include <functional>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/blocking.hpp"
#include "api/client.hpp"
#include "api/resolve.hpp"
#include "crypto/aes.hpp"
#include "models/json_reader.hpp"
#include "secure_store/store.hpp"
#include "vpn/desktop/endpoint.hpp"
#include "vpn/desktop/openvpn_profile.hpp"
#include "vpn/parser.hpp"
#include "vpn/desktop/public_ip.hpp"
#include "util/log.hpp"
#include "util/stop_texts.hpp"

namespace velk_lib::vpn::commands {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultSecs = 60;
// The same configuration request marks both ends of a connection: obtain_config sends 1 with it,
// and notify_disconnect sends 0.
constexpr std::int32_t kConnecting = 1;
constexpr std::int32_t kDisconnected = 0;

std::shared_ptr<spdlog::logger> logger() { return log::get("velk_lib::vpn::commands"); }

Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

// The pointer leads into `store` itself, so it holds only while that object lives unchanged. A
// store that is not an object reads like an empty one, which lets the readers fall back to their
// defaults. A member holding JSON null still gives a pointer, so callers must test the type.
const json* member(const json& store, const char* key) {
  if (!store.is_object()) return nullptr;
  auto it = store.find(key);
  return it == store.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& store, const char* key) {
  const json* value = member(store, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON integer that fits 64 signed bits; fractions and other types are absent.
std::optional<std::int64_t> int_member(const json& store, const char* key) {
  const json* value = member(store, key);
  if (!value) return std::nullopt;
  // The unsigned case has to come first: the JSON library counts unsigned numbers as integers too,
  // and a large one read as signed would wrap. 9223372036854775807 passes, 9223372036854775808
  // counts as absent.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// "Some(200)" / "None", "Some(\"text\")" / "None", as the download line shows them.
std::string shown(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}
std::string shown(const std::optional<std::string>& message) {
  return message ? "Some(" + models::quoted_literal(*message) + ")" : std::string("None");
}

// The strings are taken by value so that the coroutine's frame owns them. The detached disconnect
// notice depends on this, since the command that started it has ended by the time the reply comes.
asio::awaitable<api::Result<models::WgConfigResponse>> download(VpnKind kind, std::string base,
                                                                std::string username, std::string password,
                                                                std::int64_t vpn_server_id,
                                                                std::int64_t ip_id,
                                                                std::int32_t connection_type) {
  switch (kind) {
    case VpnKind::openvpn: {
      auto call = api::call_openvpn_config(std::move(base), std::move(username), std::move(password),
                                           vpn_server_id, ip_id, connection_type);
      auto reply = co_await std::move(call);
      co_return reply;
    }
    case VpnKind::shadowsocks: {
      auto call = api::call_shadowsocks_config(std::move(base), std::move(username), std::move(password),
                                               vpn_server_id, ip_id, connection_type);
      auto reply = co_await std::move(call);
      co_return reply;
    }
    // OpenConnect shares the WireGuard request below only to complete the switch. obtain_config
    // and vpn_disconnect both turn that kind away beforehand, and a new caller must do the same.
    case VpnKind::wireguard:
    case VpnKind::openconnect:
      break;
  }
  auto call = api::call_wireguard_config(std::move(base), std::move(username), std::move(password),
                                         vpn_server_id, ip_id, connection_type);
  auto reply = co_await std::move(call);
  co_return reply;
}

struct Credentials {
  std::string username;
  std::string password;
};

// The connect's configuration, built (OpenConnect) or downloaded and decrypted.
asio::awaitable<std::expected<VpnConfig, std::string>> obtain_config(const ConnectRequest& request,
                                                                     const Credentials& creds) {
  using Result = std::expected<VpnConfig, std::string>;
  const VpnKind kind = kind_of_vpn_type(request.vpn_type);
  if (kind == VpnKind::openconnect) {
    auto endpoint = lookup_server_endpoint(request.vpn_server_id, request.ip_id);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    if (auto checked = check_endpoint(*endpoint); !checked) co_return std::unexpected(checked.error());
    logger()->info("VPN(occ): no download \u2014 endpoint {}:{}, using stored creds", endpoint->host,
                   endpoint->port);
    co_return VpnConfig{OpenConnectConfig{endpoint->host, endpoint->port, creds.username, creds.password}};
  }

  // Read once, so that the address in the log line is the one the request goes to.
  const std::string base = api::current_base_url();
  logger()->info("VPN: downloading config from {}", base);
  auto call =
      download(kind, base, creds.username, creds.password, request.vpn_server_id, request.ip_id, kConnecting);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(reply.error());
  logger()->info("VPN: config download response \u2014 code={} msg={} data_len={}", shown(reply->code),
                 shown(reply->message), reply->data ? reply->data->size() : 0);

  // The code is optional, and an absent one compares unequal to 200, so a reply without a code
  // ends here as a failure as well. Code 426 has its message wrapped by upgrade_required; other
  // codes pass the backend's message on as it is, or the fixed text when there is none.
  if (reply->code != 200) {
    const std::string message = reply->message ? *reply->message : std::string("Config download failed");
    co_return std::unexpected(reply->code == 426 ? api::upgrade_required(message) : message);
  }
  if (!reply->data) co_return std::unexpected(std::string("Empty config payload"));
  // The payload is decrypted with the same user name and password that were sent to download it,
  // so both steps must use the one `creds` value.
  auto plain = crypto::aes::decrypt_vpn_config(creds.username, creds.password, *reply->data);
  if (!plain) co_return std::unexpected(plain.error());
  logger()->info("VPN: decrypted config payload ({} bytes)", plain->size());

  if (kind == VpnKind::openvpn) {
    co_return build_openvpn_config(*plain, creds.username, creds.password, request.vpn_server_id,
                                   request.ip_id);
  }
  // A WireGuard endpoint given as a host name is looked up with the
  // blocking resolver: off the task threads.
  std::function<Result()> parse = [text = std::move(*plain)] { return parser::parse_config(text); };
  auto parsing = api::run_blocking(std::move(parse));
  Result config = co_await std::move(parsing);
  co_return config;
}

void warn_unapplied(std::string_view preference, const VpnBackend::Result& pushed) {
  if (!pushed) {
    logger()->warn("VPN: could not apply the stored {} before connecting: {}", preference, pushed.error());
  }
}

// Before the connect, the stored preferences, one after the other. A failure is logged
// and the connect goes on: the front keeps what it had.
asio::awaitable<void> push_preferences(const Front& front) {
  const json store = secure_store::read_store();
  const bool kill_switch = kill_switch_from(store);
  SplitPolicy policy = split_policy_from(store);
  const std::chrono::seconds timeout(static_cast<std::chrono::seconds::rep>(connect_timeout_from(store)));

  auto ks = front->set_kill_switch(kill_switch);
  VpnBackend::Result ks_done = co_await std::move(ks);
  warn_unapplied("kill switch", ks_done);
  auto split = front->set_split_policy(std::move(policy));
  VpnBackend::Result split_done = co_await std::move(split);
  warn_unapplied("split policy", split_done);
  auto limit = front->set_connect_timeout(timeout);
  VpnBackend::Result limit_done = co_await std::move(limit);
  warn_unapplied("connect timeout", limit_done);
}

// The body's view of the holder of the engine front.
Front front_of(CommandContext& ctx) {
  // Gives a shared pointer of the command's own, or null when no holder is registered.
  auto holder = ctx.app.state.get<EngineFrontHolder>();
  return holder ? holder->shared() : nullptr;
}

using Body = std::function<Task<Outcome>(Front, const json&)>;

// A task body that needs the engine front.
TaskBody with_front(Body body) {
  // The coroutine reaches `body` through this closure and takes `ctx` and `args` by reference. The
  // table entry, the context and the arguments must therefore stay in place until the task has
  // finished.
  return [body = std::move(body)](CommandContext& ctx, const json& args) -> Task<Outcome> {
    Front front = front_of(ctx);
    if (!front) co_return failure("the VPN engine is not available");
    // `front` is moved into the body, whose coroutine then shares ownership, so the front stays
    // alive until the command ends even if the holder lets go of it.
    auto run = body(std::move(front), args);
    Outcome outcome = co_await std::move(run);
    co_return outcome;
  };
}

} // namespace

// ---- stored preferences ----------------------------------------------------

std::uint64_t clamp_connect_secs(std::uint64_t secs) {
  return static_cast<std::uint64_t>(clamp_connect_timeout(secs).count());
}

// For example, a stored 5 gives 10, 45 stays 45 and 1000 gives 300, while -3, 12.5 and "45" as
// text all give 60.
std::uint64_t connect_timeout_from(const json& store) {
  const json* value = member(store, "connect_timeout_secs");
  if (!value) return kDefaultSecs;
  if (value->is_number_unsigned()) return clamp_connect_secs(value->get<std::uint64_t>());
  // A number put into the JSON value from a signed C++ integer is kept as signed even when it is
  // positive, so the unsigned test above does not cover it.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return clamp_connect_secs(static_cast<std::uint64_t>(value->get<std::int64_t>()));
  }
  return kDefaultSecs;
}

bool kill_switch_from(const json& store) {
  const json* value = member(store, "kill_switch_enabled");
  return value && value->is_boolean() && value->get<bool>();
}

SplitPolicy split_policy_from(const json& store) {
  const json* value = member(store, "split_policy");
  if (!value) return default_split_policy();
  auto policy = from_json_value<SplitPolicy>(*value);
  // A stored policy that cannot be read is replaced by the default without a word, unlike one sent
  // by the page, whose error the command body returns.
  return policy ? std::move(*policy) : default_split_policy();
}

bool kill_switch_pref() { return kill_switch_from(secure_store::read_store()); }
SplitPolicy split_policy_pref() { return split_policy_from(secure_store::read_store()); }

std::optional<DisconnectNotice> disconnect_notice(const json& store) {
  auto username = text_member(store, "logged_user_name");
  auto password = text_member(store, "logged_user_password");
  auto server = int_member(store, "last_connected_vpn_server_id");
  auto ip = int_member(store, "last_connected_ip_id");
  if (!username || !password || !server || !ip) return std::nullopt;
  // A missing type does not suppress the notice, as the other four members do; the default kind's
  // number stands in for it.
  return DisconnectNotice{std::move(*username), std::move(*password), *server, *ip,
                          int_member(store, "last_connected_vpn_type").value_or(vpn_type_of(k_default_kind))};
}

// ---- the commands ----------------------------------------------------------

Task<Outcome> vpn_set_connect_timeout(Front front, std::uint64_t secs) {
  const std::uint64_t clamped = clamp_connect_secs(secs);
  auto applying =
      front->set_connect_timeout(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(clamped)));
  VpnBackend::Result applied = co_await std::move(applying);
  if (!applied) co_return failure(applied.error());
  auto stored = secure_store::update_store([&](json& store) { store["connect_timeout_secs"] = clamped; });
  if (!stored) co_return failure(stored.error());
  logger()->info("VPN: connect timeout set to {}s", clamped);
  // The answer is the value in force, not the one asked for: a request for 5 seconds returns 10,
  // so the page can correct what it shows.
  co_return json(clamped);
}

Task<Outcome> vpn_get_connect_timeout() { co_return json(connect_timeout_from(secure_store::read_store())); }

Task<Outcome> vpn_set_split_policy(Front front, SplitPolicy policy) {
  // The front gets a copy, because `policy` is still needed below for the stored JSON and the log
  // line.
  auto applying = front->set_split_policy(policy);
  VpnBackend::Result applied = co_await std::move(applying);
  if (!applied) co_return failure(applied.error());
  const json value = to_json_value(policy);
  auto stored = secure_store::update_store([&](json& store) { store["split_policy"] = value; });
  if (!stored) co_return failure(stored.error());
  logger()->info("VPN(split): policy set \u2014 default={} nets={} apps={}",
                 debug_name(policy.default_action), policy.nets.size(), policy.apps.size());
  co_return nullptr;
}

Task<Outcome> vpn_get_split_policy() { co_return to_ordered_json(split_policy_pref()); }

Task<Outcome> vpn_set_kill_switch(Front front, bool enabled) {
  auto applying = front->set_kill_switch(enabled);
  VpnBackend::Result applied = co_await std::move(applying);
  if (!applied) co_return failure(applied.error());
  auto stored = secure_store::update_store([&](json& store) { store["kill_switch_enabled"] = enabled; });
  if (!stored) co_return failure(stored.error());
  logger()->info("VPN(ks): kill switch preference set to {}", enabled);
  co_return nullptr;
}

Task<Outcome> vpn_status(Front front) {
  auto asking = front->status();
  VpnStatus status = co_await std::move(asking);
  co_return to_ordered_json(status);
}

Task<Outcome> vpn_connect(Front front, ConnectRequest request) {
  auto username = secure_store::get_str("logged_user_name");
  auto password = secure_store::get_str("logged_user_password");
  // Both values are needed for every kind, either to download and decrypt the configuration or as
  // the OpenConnect account, so the command stops before it touches the network or the front.
  if (!username || !password) co_return failure(stop_texts::k_not_logged_in);
  const Credentials creds{std::move(*username), std::move(*password)};
  logger()->info("VPN: connect requested \u2014 type={} server={} ip_id={}", request.vpn_type,
                 request.vpn_server_id, request.ip_id);

  // The configuration comes first, so a failed download or a payload that does not decrypt leaves
  // the front as it was, with neither preferences pushed nor a connect begun.
  auto obtaining = obtain_config(request, creds);
  auto config = co_await std::move(obtaining);
  if (!config) co_return failure(config.error());

  auto pushing = push_preferences(front);
  co_await std::move(pushing);

  // Runs after the preferences, so that the front has been offered the stored kill switch, split
  // policy and time-out by the time it connects.
  auto connecting = front->connect(std::move(*config));
  VpnBackend::Result connected = co_await std::move(connecting);
  if (!connected) co_return failure(connected.error());

  // Written only after the front reports success, so a failed attempt leaves the ids of the
  // previous connection in place. The three members change in one update, which keeps a later
  // notice from pairing a server with another connection's address.
  auto recorded = secure_store::update_store([&](json& store) {
    store["last_connected_vpn_server_id"] = request.vpn_server_id;
    store["last_connected_ip_id"] = request.ip_id;
    store["last_connected_vpn_type"] = request.vpn_type;
  });
  if (!recorded) co_return failure(recorded.error());
  co_return nullptr;
}

// The notice is taken by value because the task runs detached: its credentials must live in this
// coroutine's frame.
Task<void> notify_disconnect(std::string base_url, DisconnectNotice notice) {
  auto call = download(kind_of_vpn_type(notice.vpn_type), std::move(base_url), std::move(notice.username),
                       std::move(notice.password), notice.vpn_server_id, notice.ip_id, kDisconnected);
  // The backend's answer changes nothing here; the call logs its own lines.
  (void)co_await std::move(call);
}

Task<Outcome> vpn_disconnect(Front front) {
  auto disconnecting = front->disconnect();
  VpnBackend::Result done = co_await std::move(disconnecting);
  // When the front fails to disconnect, no notice goes out, so the backend is not told of an end
  // that did not happen.
  if (!done) co_return failure(done.error());

  auto notice = disconnect_notice(secure_store::read_store());
  // Having nothing to report is still a successful disconnect.
  if (!notice) co_return nullptr;
  // Without this test the notice would reach download(), which sends kinds without a request of
  // their own to the WireGuard one.
  if (kind_of_vpn_type(notice->vpn_type) == VpnKind::openconnect) {
    logger()->info("VPN(occ): disconnect \u2014 no endpoint to notify");
    co_return nullptr;
  }
  auto executor = co_await asio::this_coro::executor;
  // The command does not wait for the backend, so a slow or failing server cannot delay or spoil
  // the answer to the page. The notice only completes while this executor keeps running.
  asio::co_spawn(executor, notify_disconnect(api::current_base_url(), std::move(*notice)), asio::detached);
  co_return nullptr;
}

Task<Outcome> get_public_ip() {
  auto asking = query_public_ip();
  auto address = co_await std::move(asking);
  if (!address) co_return failure(address.error());
  co_return json(*address);
}

void add_bodies(CommandBodies& bodies) {
  auto& t = bodies.tasks;
  // The first three entries skip with_front, so they answer even when no engine front is
  // available.
  t["get_public_ip"] = [](CommandContext&, const json&) { return get_public_ip(); };
  t["vpn_get_connect_timeout"] = [](CommandContext&, const json&) { return vpn_get_connect_timeout(); };
  t["vpn_get_split_policy"] = [](CommandContext&, const json&) { return vpn_get_split_policy(); };
  t["vpn_set_connect_timeout"] = with_front([](Front front, const json& args) {
    // A missing argument or one of an unfit type, such as text for a number, makes the JSON
    // library throw. The exception leaves through the awaited task, not as an Outcome, so whoever
    // runs the task has to handle it.
    return vpn_set_connect_timeout(std::move(front), args.at("secs").get<std::uint64_t>());
  });
  // This lambda is a coroutine itself, because a policy that cannot be read must come back as a
  // failure before the command starts. It captures nothing, so its frame does not depend on the
  // lambda object.
  t["vpn_set_split_policy"] = with_front([](Front front, const json& args) -> Task<Outcome> {
    auto policy = from_json_value<SplitPolicy>(args.at("policy"));
    if (!policy) co_return failure(policy.error());
    auto run = vpn_set_split_policy(std::move(front), std::move(*policy));
    Outcome outcome = co_await std::move(run);
    co_return outcome;
  });
  t["vpn_set_kill_switch"] = with_front([](Front front, const json& args) {
    return vpn_set_kill_switch(std::move(front), args.at("enabled").get<bool>());
  });
  t["vpn_status"] = with_front([](Front front, const json&) { return vpn_status(std::move(front)); });
  t["vpn_disconnect"] = with_front([](Front front, const json&) { return vpn_disconnect(std::move(front)); });
  t["vpn_connect"] = with_front([](Front front, const json& args) {
    const ConnectRequest request{args.at("vpnServerId").get<std::int64_t>(),
                                 args.at("ipId").get<std::int64_t>(), args.at("vpnType").get<std::int64_t>()};
    // The request is copied into vpn_connect's frame. The coroutine starts only when awaited,
    // after this local is gone, so a reference parameter would dangle.
    return vpn_connect(std::move(front), request);
  });
}

} // namespace velk_lib::vpn::commands
