// The race over fallback addresses runs on plain threads, one per address,
// sharing one stop source: the first success records itself and requests a
// stop, which wakes every other probe's transfer at once; the race then
// joins them all before it returns.
#include "api/resolve.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "api/blocking.hpp"
#include "api/client.hpp"
#include "api/http.hpp"
#include "secure_store/random.hpp"
#include "secure_store/store.hpp"

namespace velk_lib::api {

namespace {

// Each started probe adds one to `finished`, whether it succeeded or not, so the wait ends on the
// first success or once all have failed. An empty address list starts no thread, 0 equals 0 at
// once, and the result is none.
std::optional<std::string> race(const std::vector<std::string>& addresses, const std::string& nonce,
                                std::chrono::milliseconds limit) {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> winner;
  std::size_t finished = 0;

  std::vector<std::thread> probes;
  probes.reserve(addresses.size());
  for (const auto& address : addresses) {
    // Out of threads (or memory for their stacks): the race goes on with
    // the probes that run, and the addresses left out count as failed.
    try {
      probes.emplace_back([&, address] {
        // The probe runs outside the mutex, so the transfers overlap; only recording the outcome
        // is serialized.
        bool ok = probe_blocking(address, nonce, limit, stop.get_token());
        std::lock_guard lock(mutex);
        // Two probes may both succeed before the stop reaches the second; the check keeps the
        // first to take the lock.
        if (ok && !winner) {
          winner = address;
          stop.request_stop();
        }
        ++finished;
        changed.notify_all();
      });
    } catch (const std::system_error&) {
      // The wait compares with `probes.size()`, not `addresses.size()`, so it still ends: if the
      // sixth thread cannot start, five finished probes are enough.
      break;
    }
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return winner || finished == probes.size(); });
  }
  stop.request_stop();
  // The threads use this function's locals by reference, and destroying a joinable std::thread
  // terminates the process, so all must be joined here. After that `winner` needs no lock.
  for (auto& t : probes) t.join();
  return winner;
}

std::expected<void, std::string> resolve_blocking(const BackendAddresses& addresses, ProbeLimits limits) {
  auto stored = secure_store::get_str("temp-base-url");
  const std::string candidate = stored ? *stored : addresses.primary;
  // A build without a backend address has nothing to probe.
  if (candidate.empty() && addresses.fallbacks.empty()) return std::unexpected(std::string(k_no_backend));
  const std::string nonce = secure_store::uuid_v4();

  std::optional<std::string> winner;
  if (!candidate.empty() && probe_blocking(candidate, nonce, limits.candidate)) {
    winner = candidate;
  } else {
    winner = race(addresses.fallbacks, nonce, limits.fallback);
  }
  if (!winner) return std::unexpected(std::string("No reachable endpoint. Check your internet connection."));
  return secure_store::update_store([&](nlohmann::json& store) { store["temp-base-url"] = *winner; });
}

} // namespace

bool probe_blocking(const std::string& base, const std::string& nonce, std::chrono::milliseconds head_limit,
                    std::stop_token stop) {
  http::Request request;
  request.method = "GET";
  // The path is appended directly, so `base` must end in "/", and the nonce goes in unescaped, so
  // it must hold only URL-safe characters. The changing time keeps a cache from answering with an
  // old reply.
  request.url = base + "ping.php?nocache=" + std::to_string(unix_millis()) + "&device_id=" + nonce;
  request.head_limit = head_limit;
  request.total_limit = std::chrono::seconds(30);
  auto response = http::perform(request, std::move(stop));
  // A body cut short fails the probe even if the part that arrived already holds the nonce.
  if (!response || response->body_error) return false;
  return response->body.find(nonce) != std::string::npos;
}

boost::asio::awaitable<bool> probe(std::string base, std::string nonce,
                                   std::chrono::milliseconds head_limit) {
  return run_blocking<bool>([base = std::move(base), nonce = std::move(nonce), head_limit] {
    return probe_blocking(base, nonce, head_limit);
  });
}

boost::asio::awaitable<std::expected<void, std::string>> resolve_base_url() {
  return resolve_base_url(configured_addresses());
}

// The lambda owns the addresses, so the work does not depend on the caller's object staying alive.
boost::asio::awaitable<std::expected<void, std::string>> resolve_base_url(BackendAddresses addresses,
                                                                          ProbeLimits limits) {
  return run_blocking<std::expected<void, std::string>>(
      [addresses = std::move(addresses), limits] { return resolve_blocking(addresses, limits); });
}

std::string current_base_url() { return current_base_url(configured_addresses().primary); }

// The stored address is returned without being probed.
std::string current_base_url(const std::string& primary) {
  if (auto stored = secure_store::get_str("temp-base-url")) return *stored;
  return primary;
}

} // namespace velk_lib::api
