// Names of the protocol errors.
#include "wireguard/errors.hpp"

namespace velk_wireguard {

// Maps each Error enumerator to its own spelling, as a view of a string literal that stays valid
// for the whole run. The switch has no default, so a compiler that warns about unhandled
// enumerators points out a name still to be added.
std::string_view error_name(Error error) {
  switch (error) {
    case Error::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case Error::InvalidPacket:
      return "InvalidPacket";
    case Error::InvalidMac:
      return "InvalidMac";
    case Error::InvalidAeadTag:
      return "InvalidAeadTag";
    case Error::WrongIndex:
      return "WrongIndex";
    case Error::WrongKey:
      return "WrongKey";
    case Error::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case Error::InvalidCounter:
      return "InvalidCounter";
    case Error::DuplicateCounter:
      return "DuplicateCounter";
    case Error::HandshakeFlood:
      return "HandshakeFlood";
    case Error::InvalidPublicKey:
      return "InvalidPublicKey";
    case Error::NoCurrentSession:
      return "NoCurrentSession";
    case Error::ConnectionExpired:
      return "ConnectionExpired";
    case Error::UnexpectedPacket:
      return "UnexpectedPacket";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UnknownError";
}

} // namespace velk_wireguard
