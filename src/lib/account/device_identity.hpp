// The installation's device identifier, sent with sign-in and sign-up.
#pragma once

#include <string>

namespace velk_lib {

// The store's "device_id" when it holds a JSON string (any string, used
// unchanged); otherwise a new random version 4 UUID, stored under
// "device_id" and returned even when the store cannot be written (no key
// loaded yet). Never fails. Concurrent first calls agree on one identifier.
std::string get_or_create_device_id();

} // namespace velk_lib
