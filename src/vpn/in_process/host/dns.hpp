// DNS override of the in-process tunnels that carry their own DNS servers
// (WireGuard, Shadowsocks): the resolver file is replaced whole by
// "nameserver" lines while the tunnel is up, and an undo step puts back
// exactly what was there before.
//
//   * The previous content is kept as bytes and written back byte for byte.
//   * A file that did not exist is created for the tunnel and removed again
//     by the undo step.
//   * A file that exists but cannot be read is left alone: no override (with
//     a warning), since it could never be restored.
//   * Writes go through a symbolic link, so a linked resolver file stays a
//     link. A write that fails half-way puts the previous bytes back.
//
//   read the file (install_at) -> plan (pure) -> host_plan::apply_change
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <expected>

#include "util/net_addr.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/base/undo.hpp"

namespace velk_lib::vpn::in_process::dns {

inline constexpr const char* k_resolver_file = "/etc/resolv.conf";

// "nameserver <address>\n" per server, in the given order, duplicates kept.
std::string resolver_text(const std::vector<net::IpAddress>& servers);

// Overrides the resolver file with the servers. None when the list is empty
// or nothing was changed (unreadable or unwritable file, logged).
std::optional<UndoStep> install(const std::vector<net::IpAddress>& servers);

// What reading the resolver file found before the override.
struct Previous {
  enum class Kind { content, missing, unreadable };
  Kind kind = Kind::content;
  std::string bytes;
  std::string error; // for unreadable: the system's text
};

// The override as a change for the applier, or why there is none (a line to
// log; empty for an empty server list).
std::expected<host_plan::Change, host_plan::Note> plan(const std::string& file,
                                                       const std::vector<net::IpAddress>& servers,
                                                       const Previous& previous);

// The same for a resolver file at another place.
std::optional<UndoStep> install_at(const std::filesystem::path& file,
                                   const std::vector<net::IpAddress>& servers);

} // namespace velk_lib::vpn::in_process::dns
