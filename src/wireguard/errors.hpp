// Errors of the WireGuard protocol code. Each has a short stable name that
// callers put into their log lines ("VPN: decap: InvalidMac").
#pragma once

#include <string_view>

namespace velk_wireguard {

enum class Error {
  DestinationBufferTooSmall, // the caller's output buffer cannot hold the result
  InvalidPacket,             // too short, unknown type, or not an IP packet inside
  InvalidMac,                // mac1 of a handshake message does not check
  InvalidAeadTag,            // a sealed field or transport packet fails authentication
  WrongIndex,                // no handshake or key pair of ours has that receiver index
  WrongKey,                  // an initiation from a static key that is not our peer's
  InvalidTai64nTimestamp,    // an initiation not newer than the last one accepted
  InvalidCounter,            // a transport counter at or past the message limit
  DuplicateCounter,          // a transport counter already seen or left behind
  HandshakeFlood,            // initiations arriving faster than we accept them
  InvalidPublicKey,          // a Diffie-Hellman result that is all zero
  NoCurrentSession,          // no key pair to use
  ConnectionExpired,         // the handshake attempt was given up or the keys were dropped
  UnexpectedPacket,          // a message that does not fit the current state
};

std::string_view error_name(Error error);

} // namespace velk_wireguard
