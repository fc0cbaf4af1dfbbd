// The store key's item in the desktop session's Secret Service keyring.
//
// The item is a generic one found by the attributes service = "com.velk.app",
// username = "master_key" and target = "default"; its secret is the key as
// text (standard Base64). Every call talks to the Secret Service on the
// session bus and blocks until it answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk_lib::secure_store::keyring {

// The item's secret text; nullopt when no such item exists. Fails (with a
// description for logs) when no Secret Service can be reached, access is
// refused, more than one item matches, or the secret is not UTF-8 text.
std::expected<std::optional<std::string>, std::string> read_secret();

// Creates the item in the default collection with `secret` as text/plain,
// replacing an item of the same attributes, so two creations leave one item.
std::expected<void, std::string> store_secret(std::string_view secret);

// Deletes every matching item; failures are ignored.
void delete_items();

} // namespace velk_lib::secure_store::keyring
