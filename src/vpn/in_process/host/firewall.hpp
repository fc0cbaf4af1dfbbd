// The kill switch: one nftables table, `inet velk_ks`, whose output chain
// drops everything except established traffic, loopback, DHCP, the private,
// link-local and multicast ranges, the tunnel's server addresses and traffic
// leaving through the tunnel's own device (by `oifname`). Loaded with `nft`.
//
// The table is always loaded in one `nft -f` transaction that also deletes
// any table of ours already there, so replacing the rules never leaves a
// moment without them. A load that fails leaves no table behind, unless it
// was a replacement of an engaged lockdown: then the previous rules stay.
//
// The planners say what to run (the transaction fed to `nft -f -`, the
// delete that lifts the table, the lines to log); host_plan::apply_change
// runs it and journals the delete until the lockdown is lifted.
//
// Firewall is the engine's view of all this (tests put a fake in); the free
// functions are the real thing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <expected>

#include "util/net_addr.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/base/undo.hpp"

namespace velk_lib::vpn::in_process::firewall {

inline constexpr const char* k_table_family = "inet";
inline constexpr const char* k_table_name = "velk_ks";

// What the lockdown lets out besides the fixed allowances.
struct Allowance {
  std::vector<net::IpAddress> servers; // in the engine's order, duplicates kept
  std::vector<std::string> devices;    // tunnel devices: all traffic through them passes
  bool operator==(const Allowance&) const = default;
};

// The table definition, one line feed after every line:
//   table inet velk_ks {
//     chain output {
//       type filter hook output priority 0; policy drop;
//       ... fixed allowances ...
//       ip daddr 192.0.2.1 accept              (one per server)
//       oifname "wg0" accept                   (one per device)
//     }
//   }
// A device name that is not a plain interface name is left out.
std::string ruleset_text(const Allowance& allowance);

// The whole `nft -f` input: delete any table of ours and define it anew, as
// one transaction.
std::string load_transaction(const Allowance& allowance);

// The lockdown as a change for the applier, or the warning that says why
// there is none (no server address).
std::expected<host_plan::Change, host_plan::Note> plan_engage(const Allowance& allowance,
                                                              const std::string& nft = "nft");
// The replacement of an engaged lockdown's rules: nothing to undo of its own
// (the engaged lockdown's delete lifts it).
host_plan::Change plan_replace(const Allowance& allowance, const std::string& nft = "nft");

// Loads the lockdown. The release step (deletes the table) comes back when it
// is loaded; none when there is no server address (nothing is run) or nft
// failed (warnings logged, no table left). `nft` names the program.
std::optional<UndoStep> engage(const Allowance& allowance, const std::string& nft = "nft");

// Replaces an engaged lockdown's rules atomically. False when nft failed; the
// previous rules then stay loaded.
bool replace(const Allowance& allowance, const std::string& nft = "nft");

// Adds to an allowance what it lacks of another (servers and devices), in order.
Allowance widened(Allowance base, const Allowance& more);

// The engine's firewall. Blocking: runs nft and waits (with the runner's time limit).
class Firewall {
public:
  virtual ~Firewall() = default;
  virtual std::optional<UndoStep> engage(const Allowance& allowance) = 0;
  virtual bool replace(const Allowance& allowance) = 0;
};

// The real one, over the functions above.
class NftFirewall : public Firewall {
public:
  explicit NftFirewall(std::string nft = "nft") : nft_(std::move(nft)) {}
  std::optional<UndoStep> engage(const Allowance& allowance) override {
    return firewall::engage(allowance, nft_);
  }
  bool replace(const Allowance& allowance) override { return firewall::replace(allowance, nft_); }

private:
  std::string nft_;
};

} // namespace velk_lib::vpn::in_process::firewall
