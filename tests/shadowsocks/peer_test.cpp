// Our client against the real ss-server, in the network test bed: ss-server
// runs in the server namespace, our client (and its device) in the client
// namespace, the HTTP and UDP echo host in the internet namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "peer_support.hpp"
#include "ss_peer.hpp"
#include "shadowsocks/client.hpp"
#include "shadowsocks/service.hpp"
#include "support/netns.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "util/text.hpp"

using namespace velk_shadowsocks;
using velk_test::TestBed;
using Role = TestBed::Role;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using velk_test::body_matches_pattern;
using velk_test::Peer;
constexpr int ss_port = Peer::ss_port;
const std::string& password = Peer::password;
const std::string& inet = Peer::inet;

std::string client_config(const std::string& method, const std::string& pass) {
  return fmt::format(
      R"({{"locals":[{{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.255.0.2/24",)"
      R"("tun_interface_destination":"10.255.0.1/24","tun_interface_name":"velkss0"}}],)"
      R"("servers":[{{"method":"{}","mode":"tcp_and_udp","password":"{}","server":"{}","server_port":{}}}]}})",
      method, pass, TestBed::server_addr, ss_port);
}

ServiceOptions quick_sweep() {
  ServiceOptions options;
  options.sweep_interval = 500ms;
  return options;
}

// The service running on a runtime in the client namespace.
class RunningService {
public:
  RunningService(velk_test::NamespaceRuntime& runtime, const std::string& config_text,
                 ServiceOptions options = quick_sweep())
      : runtime_(runtime) {
    auto config = load_client_config(config_text);
    if (!config) throw std::runtime_error(config.error());
    config_ = std::make_shared<ClientConfig>(std::move(*config));
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    result_ = promise->get_future();
    asio::co_spawn(runtime.context(), run_client(*config_, options),
                   asio::bind_cancellation_slot(
                       signal_.slot(), [promise, keep = config_](std::exception_ptr e, auto result) {
                         if (e)
                           promise->set_value(std::unexpected(std::string("exception")));
                         else
                           promise->set_value(std::move(result));
                       }));
  }

  ~RunningService() {
    if (result_.valid()) (void)stop();
  }

  bool running() const { return result_.valid() && result_.wait_for(0s) != std::future_status::ready; }

  // The service's end, once it ended by itself (at most `limit`).
  std::optional<std::expected<void, std::string>> ended(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  std::expected<void, std::string> stop() {
    asio::post(runtime_.context(), [this] { signal_.emit(asio::cancellation_type::terminal); });
    if (result_.wait_for(10s) != std::future_status::ready)
      return std::unexpected(std::string("did not stop"));
    return result_.get();
  }

private:
  velk_test::NamespaceRuntime& runtime_;
  std::shared_ptr<ClientConfig> config_;
  asio::cancellation_signal signal_;
  std::future<std::expected<void, std::string>> result_;
};

bool device_exists(const Peer& peer) { return peer.device_exists(); }

// Brings the device up and sends the internet host through it (the server
// itself stays on the LAN route).
void route_internet_through_device(const Peer& peer) {
  ASSERT_TRUE(velk_test::eventually([&] { return device_exists(peer); })) << "velkss0 did not appear";
  auto route = peer.client({"ip", "route", "add", inet + "/32", "dev", "velkss0"});
  ASSERT_TRUE(route.success()) << route.err;
}

asio::awaitable<std::string> http_get_direct(std::shared_ptr<const ServerEndpoint> server, std::string path) {
  auto tunnel =
      co_await TcpTunnel::connect(server, Target::ip(asio::ip::make_address(inet), TestBed::http_port), 5s);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, inet);
  co_await tunnel.write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::vector<std::uint8_t> all;
  while (co_await tunnel.read(all) > 0) {
  }
  co_return std::string(all.begin(), all.end());
}

asio::awaitable<std::optional<UdpDatagram>> udp_echo_direct(std::shared_ptr<const ServerEndpoint> server,
                                                            std::string text) {
  auto executor = co_await asio::this_coro::executor;
  UdpTunnel udp(executor, server);
  asio::steady_timer timer(executor);
  for (int attempt = 0; attempt < 3; ++attempt) {
    udp.send(Target::ip(asio::ip::make_address(inet), TestBed::udp_echo_port),
             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    timer.expires_after(2s);
    auto got = co_await (udp.receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) co_return std::get<0>(std::move(got));
  }
  co_return std::nullopt;
}

// The same with a time limit: empty when no answer came in time.
asio::awaitable<std::optional<std::string>> http_get_direct_within(
    std::shared_ptr<const ServerEndpoint> server, std::string path, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (http_get_direct(server, path) || timer.async_wait(asio::use_awaitable));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class ShadowsocksPeer : public ::testing::TestWithParam<std::string> {};

// Two-way traffic on one tunnel: bursts go up to a far end that reads them
// slowly, while it sends small messages back now and then. The far end
// listens on the internet host; each message wakes the tunnel's reader
// after a long wait while the writer is still blocked in the middle of a
// burst.
constexpr std::uint16_t k_slow_port = 7460;
constexpr std::size_t k_upload = 1536 * 1024;
constexpr int k_messages = 16;

std::vector<std::uint8_t> upload_pattern(std::size_t stream) {
  std::vector<std::uint8_t> data(k_upload);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 131 + stream * 7 + i / 977) & 0xff);
  return data;
}

std::string message(int i) { return fmt::format("message {:02} of the far end\n", i); }

asio::awaitable<void> far_end_listen(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& received) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> piece(4096);
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) co_return; // the end of the upload, or the stream broken
    received.insert(received.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    pause.expires_after(2ms);
    auto wait = pause.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

asio::awaitable<void> far_end_talk(asio::ip::tcp::socket& socket) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < k_messages; ++i) {
    pause.expires_after(70ms);
    auto wait = pause.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    const auto text = message(i);
    auto write = asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(write);
    if (ec) co_return;
  }
}

// One accepted stream: everything it read; it says nothing more once its
// messages are out and the upload has ended.
asio::awaitable<std::vector<std::uint8_t>> far_end_stream(asio::ip::tcp::socket socket) {
  std::vector<std::uint8_t> received;
  auto both = far_end_listen(socket, received) && far_end_talk(socket);
  co_await std::move(both);
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return received;
}

using FarEnds = std::vector<std::future<std::vector<std::uint8_t>>>;

// Made on a thread of the internet namespace, where the socket must live.
asio::awaitable<std::unique_ptr<asio::ip::tcp::acceptor>> far_end_listener(std::uint16_t port = k_slow_port) {
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint at(asio::ip::make_address(inet), port);
  acceptor->open(at.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->set_option(asio::socket_base::receive_buffer_size(8 * 1024)); // passed on to what it accepts
  acceptor->bind(at);
  acceptor->listen();
  co_return acceptor;
}

asio::awaitable<FarEnds> accept_far_ends(asio::ip::tcp::acceptor& acceptor, std::size_t count) {
  FarEnds streams;
  while (streams.size() < count) {
    auto accept = acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    auto socket = co_await std::move(accept);
    const auto executor = socket.get_executor();
    streams.push_back(asio::co_spawn(executor, far_end_stream(std::move(socket)), asio::use_future));
  }
  co_return streams;
}

// Both run on one strand. The upload ends (the server closes the whole
// stream when our side ends) only once every message has come back.
struct TwoWay {
  std::string received;
  std::size_t expected = 0;
  bool heard_all = false;
};

asio::awaitable<void> tunnel_upload(TcpTunnel& tunnel, const std::vector<std::uint8_t>& data, TwoWay& state) {
  for (std::size_t at = 0; at < data.size(); at += 64 * 1024) {
    auto write =
        tunnel.write(std::span(data).subspan(at, std::min<std::size_t>(64 * 1024, data.size() - at)));
    co_await std::move(write);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !state.heard_all; ++i) {
    pause.expires_after(10ms);
    auto wait = pause.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
  tunnel.shutdown_send();
}

asio::awaitable<void> tunnel_listen(TcpTunnel& tunnel, TwoWay& state) {
  std::vector<std::uint8_t> data;
  while (state.received.size() < state.expected) {
    data.clear(); // an empty buffer: the tunnel may give its own back while it waits
    auto read = tunnel.read(data);
    if (co_await std::move(read) == 0) break;
    state.received.append(data.begin(), data.end());
  }
  state.heard_all = true;
}

// Our side of one stream, on one strand as the service runs its relays;
// what came back, or why the stream broke.
asio::awaitable<std::string> two_way_stream(std::shared_ptr<const ServerEndpoint> server,
                                            std::size_t stream) {
  try {
    auto connect = TcpTunnel::connect(server, Target::ip(asio::ip::make_address(inet), k_slow_port), 5s);
    TcpTunnel tunnel = co_await std::move(connect);
    tunnel.socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    const auto data = upload_pattern(stream);
    TwoWay state;
    for (int i = 0; i < k_messages; ++i) state.expected += message(i).size();
    auto both = tunnel_upload(tunnel, data, state) && tunnel_listen(tunnel, state);
    co_await std::move(both);
    co_return state.received;
  } catch (const std::exception& e) {
    co_return std::string("broken: ") + e.what();
  }
}

} // namespace

// Our client on its own (no device): a TCP relay to the HTTP host and a UDP
// echo, then a wrong key, which the server refuses.
TEST_P(ShadowsocksPeer, ClientRelaysTcpAndUdpDirectly) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create(GetParam());
  ASSERT_TRUE(peer) << peer.error();
  velk_test::NamespaceRuntime runtime((*peer)->bed.ns(Role::client));

  const std::string response = runtime.run(http_get_direct((*peer)->endpoint(), "/bytes/300000"));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 100);
  EXPECT_TRUE(body_matches_pattern(body_of(response), 300000));
  EXPECT_EQ(body_of(runtime.run(http_get_direct((*peer)->endpoint(), "/ip"))), TestBed::server_addr);

  const auto echo = runtime.run(udp_echo_direct((*peer)->endpoint(), "a datagram"));
  ASSERT_TRUE(echo) << "no UDP echo; ss-server log:\n" << (*peer)->log();
  EXPECT_EQ(std::string(echo->payload.begin(), echo->payload.end()), "a datagram");
  EXPECT_EQ(echo->peer, Target::ip(asio::ip::make_address(inet), TestBed::udp_echo_port));

  // With the wrong password the server never answers sensibly.
  bool failed = false;
  try {
    const auto wrong = runtime.run(http_get_direct_within((*peer)->endpoint("not the password"), "/ip", 3s));
    failed = !wrong || !wrong->starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

// The service on velkss0: one HTTP download with its checksum, fifty at once,
// a UDP echo exchange, and on the LAN nothing but traffic with the server.
TEST_P(ShadowsocksPeer, ServiceCarriesTrafficThroughTheDevice) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create(GetParam());
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);

  auto capture_args = p.bed.exec_prefix(Role::client);
  for (const std::string& a : std::initializer_list<std::string>{
           "tcpdump", "-i", std::string(TestBed::client_link), "-n", "-U", "-w",
           (p.dir.path() / "lan.pcap").string(), "ip or (ip6 and not icmp6)"})
    capture_args.push_back(a);
  auto capture = velk_test::BackgroundProcess::start(capture_args, p.dir.path() / "tcpdump.log");
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(velk_test::eventually([&] {
    std::ifstream in(p.dir.path() / "tcpdump.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("listening on") != std::string::npos;
  }));

  const auto ip = p.curl("/ip");
  ASSERT_TRUE(ip.success()) << ip.err << "\nss-server:\n" << p.log();
  EXPECT_EQ(ip.out, TestBed::server_addr); // the internet saw the server, not the client

  const auto big = p.curl("/bytes/3000000", 30);
  ASSERT_TRUE(big.success()) << big.err;
  EXPECT_TRUE(body_matches_pattern(big.out, 3000000)) << big.out.size();

  // "Connection: close": the HTTP host serves only a few kept-alive
  // connections at a time, which would serialise the downloads.
  std::vector<std::string> parallel = {"curl", "-sS", "--max-time",       "60", "-Z", "--parallel-max",
                                       "50",   "-H",  "Connection: close"};
  for (int i = 0; i < 50; ++i) {
    parallel.push_back(fmt::format("http://{}/bytes/{}", inet, 100000 + i));
    parallel.push_back("-o");
    parallel.push_back((p.dir.path() / fmt::format("part{}", i)).string());
  }
  const auto many = p.client(parallel, "", 90s);
  ASSERT_TRUE(many.success()) << many.err;
  for (int i = 0; i < 50; ++i) {
    std::ifstream in(p.dir.path() / fmt::format("part{}", i), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(body_matches_pattern(body, 100000 + static_cast<std::size_t>(i))) << i;
  }

  const auto echo = p.udp_echo("through the device");
  ASSERT_TRUE(echo.success()) << echo.err;
  EXPECT_EQ(echo.out, "through the device");

  EXPECT_TRUE(service.running());
  capture->stop();
  const auto read = p.client({"tcpdump", "-n", "-r", (p.dir.path() / "lan.pcap").string()});
  ASSERT_TRUE(read.success()) << read.err;
  const std::string server = fmt::format("{}.{}", TestBed::server_addr, ss_port);
  std::size_t lines = 0;
  std::istringstream lines_in(read.out);
  for (std::string line; std::getline(lines_in, line);) {
    // Link-local IPv6 control (neighbour discovery, multicast listener
    // reports) is the link itself talking, not traffic.
    if (velk_lib::text::trim(line).empty() || line.find("ICMP6") != std::string::npos) continue;
    ++lines;
    const bool out = line.find(fmt::format("{}.", TestBed::client_addr)) != std::string::npos &&
                     line.find("> " + server + ":") != std::string::npos;
    const bool in = line.find(server + " > " + std::string(TestBed::client_addr) + ".") != std::string::npos;
    EXPECT_TRUE(out || in) << line;
  }
  EXPECT_GT(lines, 100u);

  auto stopped = service.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "service stopped");
  EXPECT_TRUE(velk_test::eventually([&] { return !device_exists(p); })) << "velkss0 still there";
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksPeer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST(ShadowsocksService, WrongPasswordFailsTrafficButTheServiceSurvives) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, "not the password"));
  route_internet_through_device(p);

  EXPECT_FALSE(p.curl("/ip", 3).success());
  const auto echo = p.udp_echo("lost");
  EXPECT_TRUE(echo.out.empty());
  EXPECT_FALSE(p.curl("/ip", 3).success());
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(device_exists(p));
}

TEST(ShadowsocksService, ServerKilledEndsFlowsAndTheServiceRecovers) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);
  ASSERT_TRUE(p.curl("/ip").success());

  // An open connection, idle (the HTTP host waits for a request).
  auto idle_args = p.bed.exec_prefix(Role::client);
  for (const std::string& a : std::initializer_list<std::string>{
           "socat", "-u", fmt::format("TCP:{}:{}", inet, TestBed::http_port), "STDOUT"})
    idle_args.push_back(a);
  auto idle = velk_test::BackgroundProcess::start(idle_args, p.dir.path() / "idle.log");
  ASSERT_TRUE(idle) << idle.error();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(idle->running());

  p.server->stop(SIGKILL);
  // The open flow ends at once, long before the HTTP host's own idle limit.
  EXPECT_TRUE(idle->wait(2500ms).has_value()) << "open flow survived the server";
  // New flows fail fast while the server is down.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.curl("/ip", 8).success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(service.running());

  ASSERT_TRUE(p.start_server());
  const auto again = p.curl("/ip");
  EXPECT_TRUE(again.success()) << again.err;
  EXPECT_EQ(again.out, TestBed::server_addr);
  const auto echo = p.udp_echo("back again");
  EXPECT_EQ(echo.out, "back again");
  EXPECT_TRUE(service.running());
}

TEST(ShadowsocksService, RefusesADeviceThatIsTakenAndReleasesItsOwnWhenStopped) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-128-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  auto first = std::make_unique<RunningService>(runtime, client_config(p.method, password));
  ASSERT_TRUE(velk_test::eventually([&] { return device_exists(p); }));

  RunningService second(runtime, client_config(p.method, password));
  auto refused = second.ended(5s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().starts_with("tun device velkss0: cannot create the device"))
      << refused->error();
  EXPECT_TRUE(first->running());

  EXPECT_EQ(first->stop().error(), "service stopped");
  first.reset();
  EXPECT_TRUE(velk_test::eventually([&] { return !device_exists(p); }));

  // The name is free again.
  RunningService third(runtime, client_config(p.method, password));
  route_internet_through_device(p);
  EXPECT_TRUE(p.curl("/ip").success());

  // A device removed under the service ends it with an error.
  ASSERT_TRUE(p.client({"ip", "link", "delete", "velkss0"}).success());
  auto ended = third.ended(5s);
  ASSERT_TRUE(ended) << "the service went on without its device";
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().starts_with("read from velkss0: ")) << ended->error();
}

TEST(ShadowsocksService, ServerTrafficRoutedIntoTheDeviceDoesNotLoop) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);
  const std::string server_route = std::string(TestBed::server_addr) + "/32";
  ASSERT_TRUE(p.client({"ip", "route", "add", server_route, "dev", "velkss0"}).success());

  EXPECT_FALSE(p.curl("/ip", 3).success());
  EXPECT_TRUE(service.running());
  // No relay chased its own tail: only a handful of sockets exist.
  const auto sockets = p.client({"ss", "-Htan"});
  EXPECT_LT(std::count(sockets.out.begin(), sockets.out.end(), '\n'), 20) << sockets.out;

  ASSERT_TRUE(p.client({"ip", "route", "del", server_route, "dev", "velkss0"}).success());
  const auto ok = p.curl("/ip");
  EXPECT_TRUE(ok.success()) << ok.err;
  EXPECT_EQ(ok.out, TestBed::server_addr);
}

// Every stream of ours heard all the far end's messages, and each far end
// read one upload's pattern whole (which far end got which stream is not
// known).
void expect_streams_intact(std::vector<std::future<std::string>>& ours, std::future<FarEnds>& accepting) {
  std::string expected_back;
  for (int i = 0; i < k_messages; ++i) expected_back += message(i);
  for (auto& stream : ours) {
    ASSERT_EQ(stream.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(stream.get(), expected_back);
  }
  std::vector<std::vector<std::uint8_t>> uploads;
  for (std::size_t i = 0; i < ours.size(); ++i) uploads.push_back(upload_pattern(i));
  ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
  auto far_ends = accepting.get();
  for (auto& far_end : far_ends) {
    ASSERT_EQ(far_end.wait_for(10s), std::future_status::ready);
    const auto received = far_end.get();
    const auto match = std::find(uploads.begin(), uploads.end(), received);
    EXPECT_TRUE(match != uploads.end())
        << "a far end read " << received.size() << " bytes that match no upload";
    if (match != uploads.end()) uploads.erase(match);
  }
}

TEST(ShadowsocksClient, UploadsWhileDataComesBackArriveIntact) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  // Small socket buffers on the server's side, so bursts wait in our writes.
  for (const char* setting : {"net.ipv4.tcp_rmem=4096 16384 32768", "net.ipv4.tcp_wmem=4096 16384 32768"}) {
    ASSERT_TRUE(p.bed.run(Role::server, {"sysctl", "-qw", setting}));
  }
  constexpr std::size_t streams = 6;

  velk_test::NamespaceRuntime far(p.bed.ns(Role::internet), 2);
  auto acceptor = far.run(far_end_listener());
  auto accepting = asio::co_spawn(far.context(), accept_far_ends(*acceptor, streams), asio::use_future);

  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  std::vector<std::future<std::string>> ours;
  for (std::size_t i = 0; i < streams; ++i) {
    ours.push_back(asio::co_spawn(asio::make_strand(runtime.context()), two_way_stream(p.endpoint(), i),
                                  asio::use_future));
  }
  expect_streams_intact(ours, accepting);
}

asio::awaitable<void> plain_upload(asio::ip::tcp::socket& socket, const std::vector<std::uint8_t>& data) {
  auto write = asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
  co_await std::move(write);
}

asio::awaitable<void> plain_listen(asio::ip::tcp::socket& socket, std::string& received,
                                   std::size_t expected) {
  std::vector<char> piece(4096);
  while (received.size() < expected) {
    auto read = socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) co_return;
    received.append(piece.data(), n);
  }
}

// An application's stream through the device: the upload pattern goes up
// while the far end's messages come back; what came back, or why it broke.
asio::awaitable<std::string> device_two_way_stream(std::size_t stream) {
  try {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto connect = socket.async_connect({asio::ip::make_address(inet), k_slow_port}, asio::use_awaitable);
    co_await std::move(connect);
    const auto data = upload_pattern(stream);
    std::string received;
    std::size_t expected = 0;
    for (int i = 0; i < k_messages; ++i) expected += message(i).size();
    auto both = plain_upload(socket, data) && plain_listen(socket, received, expected);
    co_await std::move(both);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return received;
  } catch (const std::exception& e) {
    co_return std::string("broken: ") + e.what();
  }
}

// With the device's offloads on, the kernel hands the service TCP segments
// of many packets whose checksums are left to finish, and takes them back
// so. Uploads that the far end reads slowly (segments of every size) and
// the messages coming back must arrive byte for byte.
TEST(ShadowsocksService, OffloadedSegmentsCrossTheDeviceIntact) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  constexpr std::size_t streams = 4;
  velk_test::LogCapture log("velk_shadowsocks", {.debug = true});

  velk_test::NamespaceRuntime far(p.bed.ns(Role::internet), 2);
  auto acceptor = far.run(far_end_listener());
  auto accepting = asio::co_spawn(far.context(), accept_far_ends(*acceptor, streams), asio::use_future);

  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);
  EXPECT_TRUE(log.contains("checksum and segmentation offloads on")) << log.text();

  std::vector<std::future<std::string>> ours;
  for (std::size_t i = 0; i < streams; ++i) {
    ours.push_back(
        asio::co_spawn(asio::make_strand(runtime.context()), device_two_way_stream(i), asio::use_future));
  }
  expect_streams_intact(ours, accepting);
  EXPECT_TRUE(service.running());
}

constexpr std::uint16_t k_echo_port = 7461;

// Sends back what the one stream it accepts sends, until that ends.
asio::awaitable<void> far_end_echo(asio::ip::tcp::acceptor& acceptor) {
  auto accept = acceptor.async_accept(asio::use_awaitable);
  auto socket = co_await std::move(accept);
  std::vector<char> piece(4096);
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) co_return;
    auto write =
        asio::async_write(socket, asio::buffer(piece.data(), n), asio::as_tuple(asio::use_awaitable));
    auto [write_ec, written] = co_await std::move(write);
    if (write_ec) co_return;
  }
}

// Short messages through the device, each sent a moment after the one
// before came back (long enough for the service to go back to waiting for
// the runtime); how many came back whole.
asio::awaitable<int> device_round_trips(int count) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = socket.async_connect({asio::ip::make_address(inet), k_echo_port}, asio::use_awaitable);
  co_await std::move(connect);
  socket.set_option(asio::ip::tcp::no_delay(true));
  for (int i = 0; i < count; ++i) {
    pause.expires_after(3ms);
    auto wait = pause.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    const auto text = fmt::format("round trip {}\n", i);
    auto write = asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    co_await std::move(write);
    std::string back(text.size(), '\0');
    auto read = asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    co_await std::move(read);
    if (back != text) co_return i;
  }
  co_return count;
}

// Every message of a conversation wakes the relay after it went quiet, in
// both directions, hundreds of times: a wake-up the service misses stalls
// the conversation for good.
TEST(ShadowsocksService, QuickRoundTripsOnOneFlowAreEachAnswered) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("chacha20-ietf-poly1305");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::NamespaceRuntime far(p.bed.ns(Role::internet), 2);
  auto acceptor = far.run(far_end_listener(k_echo_port));
  auto echoing = asio::co_spawn(far.context(), far_end_echo(*acceptor), asio::use_future);

  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);
  constexpr int rounds = 300;
  auto talking = asio::co_spawn(runtime.context(), device_round_trips(rounds), asio::use_future);
  ASSERT_EQ(talking.wait_for(30s), std::future_status::ready) << "the conversation stalled";
  EXPECT_EQ(talking.get(), rounds);
  EXPECT_TRUE(service.running());
}

constexpr std::uint16_t k_answer_port = 7462;

// Answers the one line a stream sends with one line, then ends the stream.
asio::awaitable<void> far_end_answer_one(asio::ip::tcp::socket socket) {
  asio::streambuf line;
  auto read = asio::async_read_until(socket, line, '\n', asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(read);
  if (ec) co_return;
  std::string request(asio::buffers_begin(line.data()), asio::buffers_begin(line.data()) + n);
  const std::string reply = "answer to " + request;
  auto write = asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  auto [write_ec, written] = co_await std::move(write);
  if (write_ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Answers each stream it accepts, `count` streams at most.
asio::awaitable<void> far_end_answer(asio::ip::tcp::acceptor& acceptor, int count) {
  for (int i = 0; i < count; ++i) {
    auto accept = acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    auto socket = co_await std::move(accept);
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, far_end_answer_one(std::move(socket)), asio::detached);
  }
}

constexpr std::uint16_t k_bulk_port = 7463;

// Sends to the one stream it accepts until that stream goes away, or for
// `limit` at most.
asio::awaitable<void> far_end_send_bulk(asio::ip::tcp::acceptor& acceptor, std::chrono::seconds limit) {
  auto accept = acceptor.async_accept(asio::use_awaitable);
  auto socket = co_await std::move(accept);
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto write = asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(write);
    if (ec) co_return;
  }
}

// A download through the device that keeps the service busy until `stop`
// is set (or for `limit` at most); the bytes it read.
asio::awaitable<std::size_t> device_bulk_download(const std::atomic<bool>& stop, std::chrono::seconds limit) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = socket.async_connect({asio::ip::make_address(inet), k_bulk_port}, asio::use_awaitable);
  co_await std::move(connect);
  std::vector<std::uint8_t> piece(64 * 1024);
  std::size_t total = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < until) {
    auto read = socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    total += n;
  }
  co_return total;
}

// One short connection through the device, as an application makes it: a
// line out, the answer back, the end. How long it took, or empty when the
// answer was wrong or did not come within `limit`.
asio::awaitable<std::optional<std::chrono::milliseconds>> short_request(int i, std::chrono::seconds limit) {
  const auto started = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto connect = socket.async_connect({asio::ip::make_address(inet), k_answer_port}, asio::use_awaitable);
    co_await std::move(connect);
    const std::string request = fmt::format("request {}\n", i);
    auto write = asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    co_await std::move(write);
    std::string reply;
    auto read = asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_await std::move(read); // to the end of the stream
    co_return reply;
  };
  try {
    auto racing = exchange() || timer.async_wait(asio::use_awaitable);
    auto got = co_await std::move(racing);
    if (got.index() != 0 || std::get<0>(got) != fmt::format("answer to request {}\n", i))
      co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// Eighteen hundred applications open a short connection each within a
// second and a half, while a download keeps the service busy. Every wake-up of the service must
// take all that its listener holds: taking one connection per turn of its
// busy strand (some 300 a second) left them queueing in the listener for
// seconds before they were answered.
TEST(ShadowsocksService, ABurstOfShortConnectionsIsAcceptedWithinABound) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  // In waves, so that the device's queue never overflows with their first
  // packets (a lost one costs a second of retransmission, whoever accepts).
  constexpr int waves = 30;
  constexpr int per_wave = 60;
  constexpr auto between_waves = 50ms;
  constexpr int connections = waves * per_wave;
  velk_test::NamespaceRuntime far(p.bed.ns(Role::internet), 2);
  auto acceptor = far.run(far_end_listener(k_answer_port));
  auto answering = asio::co_spawn(far.context(), far_end_answer(*acceptor, connections), asio::use_future);
  auto bulk_acceptor = far.run(far_end_listener(k_bulk_port));
  auto bulk_sending = asio::co_spawn(far.context(), far_end_send_bulk(*bulk_acceptor, 60s), asio::use_future);

  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  RunningService service(runtime, client_config(p.method, password));
  route_internet_through_device(p);

  velk_test::NamespaceRuntime apps(p.bed.ns(Role::client), 2);
  std::atomic<bool> stop_bulk = false;
  auto bulk = asio::co_spawn(apps.context(), device_bulk_download(stop_bulk, 60s), asio::use_future);
  std::this_thread::sleep_for(300ms);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::optional<std::chrono::milliseconds>>> requests;
  for (int wave = 0; wave < waves; ++wave) {
    if (wave > 0) std::this_thread::sleep_for(between_waves);
    for (int i = 0; i < per_wave; ++i) {
      requests.push_back(asio::co_spawn(asio::make_strand(apps.context()),
                                        short_request(wave * per_wave + i, 20s), asio::use_future));
    }
  }
  std::vector<std::chrono::milliseconds> times;
  for (auto& request : requests) {
    ASSERT_EQ(request.wait_until(started + 30s), std::future_status::ready);
    if (const auto took = request.get()) times.push_back(*took);
  }
  const auto all = std::chrono::steady_clock::now() - started;
  stop_bulk = true;
  ASSERT_EQ(bulk.wait_for(10s), std::future_status::ready);
  EXPECT_GT(bulk.get(), std::size_t{16} << 20) << "the download did not keep the service busy";

  ASSERT_EQ(times.size(), std::size_t{connections}) << "connections went unanswered";
  std::sort(times.begin(), times.end());
  const auto median = times[times.size() / 2];
  const auto slowest = times.back();
  const auto summary = fmt::format(
      "{} short connections answered {} ms after the first was opened; each took {} ms at the "
      "median, {} ms at the most",
      connections, std::chrono::duration_cast<std::chrono::milliseconds>(all).count(), median.count(),
      slowest.count());
  std::printf("%s\n", summary.c_str());
  // Served as they come, they take some ten milliseconds each; one accept
  // per turn made them queue for seconds. A connection whose first packet
  // was lost on the way still fits below the bound.
  EXPECT_LT(median, 500ms) << summary;
  EXPECT_LT(slowest, 2s) << summary;
  EXPECT_TRUE(service.running());
  EXPECT_EQ(answering.wait_for(5s), std::future_status::ready);
}

// AddressSanitizer keeps freed memory in quarantine: resident memory says
// nothing about the service there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_resident_memory_is_meaningful = false;
#else
constexpr bool k_resident_memory_is_meaningful = true;
#endif

// Resident memory and open descriptors of this process (the service runs
// in it).
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long open_descriptors() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// One datagram to the UDP echo host from each of `count` fresh source ports,
// with the peak of memory and descriptors seen meanwhile.
struct Peak {
  long resident_kib = 0;
  long descriptors = 0;
};

asio::awaitable<Peak> datagrams_from_fresh_ports(int count) {
  auto executor = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint echo(asio::ip::make_address(inet), TestBed::udp_echo_port);
  asio::steady_timer pause(executor);
  Peak peak;
  for (int i = 0; i < count; ++i) {
    asio::ip::udp::socket socket(executor, asio::ip::udp::v4());
    const std::string text = fmt::format("query {}", i);
    boost::system::error_code ec;
    socket.send_to(asio::buffer(text), echo, 0, ec);
    if (i % 100 == 99) {
      // Paced, so the device queue keeps up; the peak is sampled meanwhile.
      pause.expires_after(5ms);
      auto wait = pause.async_wait(asio::use_awaitable);
      co_await std::move(wait);
      peak.resident_kib = std::max(peak.resident_kib, resident_kib());
      peak.descriptors = std::max(peak.descriptors, open_descriptors());
    }
  }
  co_return peak;
}

// Each DNS query comes from a fresh port and so makes a flow: 5,000 of them
// stay within the flow limit's descriptors and a bounded memory, the limit
// is logged once, and everything goes back once the flows expire.
TEST(ShadowsocksService, ManyUdpSourcePortsStayBoundedAndExpire) {
  VELK_REQUIRE_ROOT();
  auto peer = Peer::create("aes-256-gcm");
  ASSERT_TRUE(peer) << peer.error();
  Peer& p = **peer;
  velk_test::LogCapture logs({"velk_shadowsocks"});
  velk_test::NamespaceRuntime runtime(p.bed.ns(Role::client));
  ServiceOptions options = quick_sweep();
  options.udp_idle = 2s;
  RunningService service(runtime, client_config(p.method, password), options);
  route_internet_through_device(p);
  ASSERT_EQ(p.udp_echo("before").out, "before");
  std::this_thread::sleep_for(3s); // that flow expires
  const long resident_before = resident_kib();
  const long descriptors_before = open_descriptors();

  const auto peak = runtime.run(datagrams_from_fresh_ports(5000), 60s);
  EXPECT_LT(peak.descriptors - descriptors_before, 2048) << peak.descriptors << " descriptors at the peak";
  if (k_resident_memory_is_meaningful) {
    EXPECT_LT(peak.resident_kib - resident_before, 128 * 1024) << peak.resident_kib << " KiB at the peak";
  }
  EXPECT_TRUE(
      logs.has("udp flows on velkss0 reached the limit of 1024; the least recently used are closed for "
               "new ones"))
      << logs.text();
  // A new flow still works at the limit (a datagram may be lost; a few tries).
  EXPECT_TRUE(velk_test::eventually([&] { return p.udp_echo("at the limit").out == "at the limit"; }, 15s));

  EXPECT_TRUE(velk_test::eventually([&] { return open_descriptors() < descriptors_before + 16; }, 10s))
      << open_descriptors() << " descriptors, " << descriptors_before << " before";
  if (k_resident_memory_is_meaningful) {
    EXPECT_TRUE(velk_test::eventually([&] { return resident_kib() < resident_before + 16 * 1024; }, 10s))
        << resident_kib() << " KiB resident, " << resident_before << " before";
  }
  EXPECT_TRUE(service.running());
}
