// secure_store_status, is_first_run, accept_file_fallback, resolve_base_url
// and logout.
//
// Loading and forgetting the key talk to the keyring over D-Bus and may wait
// for it (and for each other: loads never overlap), so they run on a thread
// of their own instead of holding one of the runtime's task threads.

#include <functional>

#include "api/blocking.hpp"
#include "lib/account/account_bodies.hpp"
#include "secure_store/store.hpp"

namespace velk_lib::account {

namespace ss = secure_store;

Body secure_store_status() {
  std::function<std::expected<ss::SecureStatus, std::string>()> load = [] { return ss::init_status(); };
  auto op = api::run_blocking(std::move(load));
  auto status = co_await std::move(op);
  if (!status) co_return std::unexpected(status.error());
  co_return nlohmann::ordered_json(std::string(ss::status_text(*status)));
}

Body is_first_run() { co_return !ss::store_exists(); }

Body accept_file_fallback() {
  std::function<std::expected<void, std::string>()> accept = [] { return ss::accept_file_fallback(); };
  auto op = api::run_blocking(std::move(accept));
  auto accepted = co_await std::move(op);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return nullptr;
}

Body resolve_base_url(Backend backend) {
  auto op = api::resolve_base_url(backend->addresses, backend->probe_limits);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return nullptr;
}

Body logout() {
  std::function<bool()> clear = [] {
    ss::clear_master_key();
    return true;
  };
  auto op = api::run_blocking(std::move(clear));
  co_await std::move(op);
  co_return nullptr;
}

} // namespace velk_lib::account
