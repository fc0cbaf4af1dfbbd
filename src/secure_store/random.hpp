// Random values from the system's cryptographically secure generator: raw
// bytes and version 4 UUIDs (device identity, session marker, probe nonce).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velk_lib::secure_store {

// Fills `out`; aborts the process if the generator cannot deliver, since no
// caller could continue safely without randomness.
void random_bytes(std::span<std::uint8_t> out);

// A random version 4 UUID in lower-case hyphenated form (36 characters).
std::string uuid_v4();

} // namespace velk_lib::secure_store
