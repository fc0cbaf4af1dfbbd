/*
 * Builds an nftables table that drops outgoing packets unless a rule accepts them, and loads it
 * through the nft program. engage makes the first load and returns the step that deletes the
 * table; replace swaps in a new rule set while that step stays valid. Both feed the same
 * transaction text, so the old table goes and the new one comes in a single change. Each load
 * replaces the whole table, so a caller that wants to add to the allow-list forms the union with
 * widened first.
 */
#include "vpn/in_process/host/firewall.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.hpp"

namespace velk_lib::vpn::in_process::firewall {

namespace {

auto& logger() {
  static auto log = velk_lib::log::get("velk_lib::vpn::in_process::firewall");
  return *log;
}

// Interface names as the kernel gives them to tunnels: at most 15 bytes of
// letters, digits, "_", "-" and ".". Anything else could change the rule.
bool plain_device_name(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  // A quote or a line break, for example, would end the quoted name in ruleset_text, and the rest
  // would be read as rule text.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

host_plan::Command delete_table(const std::string& nft) {
  return {nft, "delete", "table", k_table_family, k_table_name};
}

host_plan::Feed load(const Allowance& allowance, const std::string& nft) {
  // "-f -" makes nft read the rules from its standard input and apply them as one transaction.
  return host_plan::Feed{{nft, "-f", "-"}, load_transaction(allowance), nft, "VPN(ks): "};
}

// The deletes of our table fail harmlessly when it is gone: no warning.
host_plan::Runner runner() {
  return host_plan::Runner{&logger(), host_command::OnStartFailure::silent, false};
}

} // namespace

std::string ruleset_text(const Allowance& allowance) {
  std::string text;
  text += fmt::format("table {} {} {{\n", k_table_family, k_table_name);
  text += "  chain output {\n";
  // The drop policy decides about packets that no rule below accepts. All the rules only accept,
  // so their order does not change the outcome.
  text += "    type filter hook output priority 0; policy drop;\n";
  text += "    ct state established,related accept\n";
  text += "    oif \"lo\" accept\n";
  // Port 67 is the DHCP server's; without this rule the host could not ask for a new lease while
  // the table is loaded.
  text += "    udp dport 67 accept\n";
  text += "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n";
  // These ranges also carry IPv6 neighbour discovery, without which even an allowed IPv6 server
  // could not be reached over a local link.
  text += "    ip6 daddr { fe80::/10, ff00::/8 } accept\n";
  for (const auto& server : allowance.servers) {
    // The keyword has to fit the address family, or nft rejects the whole load: 2001:db8::1 needs
    // "ip6 daddr".
    text += fmt::format("    {} daddr {} accept\n", server.is_v6() ? "ip6" : "ip", net::to_string(server));
  }
  for (const auto& device : allowance.devices) {
    // oifname compares names packet by packet, so a tunnel device may be listed before it exists.
    // oif, used for "lo", needs the device at load time.
    if (plain_device_name(device)) text += fmt::format("    oifname \"{}\" accept\n", device);
  }
  text += "  }\n";
  text += "}\n";
  return text;
}

std::string load_transaction(const Allowance& allowance) {
  // "table" creates an empty table when none is there, so the delete that
  // follows always has something to delete and the transaction never fails
  // for lack of an earlier lockdown.
  return fmt::format("table {0} {1}\ndelete table {0} {1}\n", k_table_family, k_table_name) +
         ruleset_text(allowance);
}

std::expected<host_plan::Change, host_plan::Note> plan_engage(const Allowance& allowance,
                                                              const std::string& nft) {
  using host_plan::Note;
  // Without a server address the drop policy could also stop the tunnel's own packets to its
  // server.
  if (allowance.servers.empty()) {
    return std::unexpected(
        Note{Note::Level::warn, "VPN(ks): no server IPs to allow-list; refusing to engage kill switch"});
  }
  host_plan::Change change;
  for (const auto& device : allowance.devices) {
    // ruleset_text leaves such a name out without a word; the same test here makes the omission
    // visible in the log.
    if (!plain_device_name(device)) {
      change.before.push_back(Note{
          Note::Level::warn,
          fmt::format("VPN(ks): tunnel device name \"{}\" is not a plain interface name; not allow-listed",
                      device)});
    }
  }
  change.feed = load(allowance, nft);
  // Deletes the table by name, so the step stays right however often replace has changed the rules
  // since.
  change.undo = {delete_table(nft)};
  change.when = host_plan::Change::Undo::always;
  // A table of ours from an earlier run must not stay behind without an
  // owner that can lift it.
  change.cleanup = {delete_table(nft)};
  change.failed = Note{Note::Level::warn, "VPN(ks): nft load failed; kill switch not engaged"};
  change.applied = Note{Note::Level::info, fmt::format("VPN(ks): nftables lockdown engaged ({} server IP(s))",
                                                       allowance.servers.size())};
  change.undone = Note{Note::Level::info, "VPN(ks): nftables lockdown lifted"};
  return change;
}

host_plan::Change plan_replace(const Allowance& allowance, const std::string& nft) {
  using host_plan::Note;
  // No undo or cleanup is set. The step from engage already covers this table, and a cleanup
  // delete would lift the lockdown that a failed reload is meant to keep; nft rolls back a failed
  // transaction, its delete included.
  host_plan::Change change;
  change.feed = load(allowance, nft);
  change.failed = Note{Note::Level::warn, "VPN(ks): nft reload failed; previous lockdown kept"};
  change.applied =
      Note{Note::Level::info,
           fmt::format("VPN(ks): nftables lockdown updated ({} server IP(s), {} tunnel device(s))",
                       allowance.servers.size(), allowance.devices.size())};
  return change;
}

std::optional<UndoStep> engage(const Allowance& allowance, const std::string& nft) {
  auto change = plan_engage(allowance, nft);
  if (!change) {
    logger().warn("{}", change.error().text);
    return std::nullopt;
  }
  return host_plan::apply_change(*change, runner());
}

bool replace(const Allowance& allowance, const std::string& nft) {
  // Only success matters here. The returned step is dropped, which reverses nothing.
  return host_plan::apply_change(plan_replace(allowance, nft), runner()).has_value();
}

// Keeps the order of base and appends only what it lacks: servers {a, b} widened by {b, c} give
// {a, b, c}. base is a copy, so the caller's allowance stays as it was.
Allowance widened(Allowance base, const Allowance& more) {
  for (const auto& server : more.servers) {
    if (std::find(base.servers.begin(), base.servers.end(), server) == base.servers.end())
      base.servers.push_back(server);
  }
  for (const auto& device : more.devices) {
    if (std::find(base.devices.begin(), base.devices.end(), device) == base.devices.end())
      base.devices.push_back(device);
  }
  return base;
}

} // namespace velk_lib::vpn::in_process::firewall
