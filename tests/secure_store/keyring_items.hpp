// The store key's keyring items as secret-tool sees them, for the suites
// that run against a real gnome-keyring (with_session_bus.sh keyring).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/process.hpp"

namespace velk_test {

inline const std::vector<std::string> item_attributes = {"service",    "com.velk.app", "username",
                                                         "master_key", "target",       "default"};

inline velk_lib::process::Output secret_tool(std::vector<std::string> args, std::string input = {}) {
  args.insert(args.begin(), "secret-tool");
  velk_lib::process::Options options;
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::seconds(20);
  auto out = velk_lib::process::run(args, options);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : velk_lib::process::Output{};
}

// secret-tool replaces an item with the same attributes, so every item gets
// an extra attribute of its own (the search ignores it).
inline void store_item(const std::string& label, const std::string& secret) {
  std::vector<std::string> args = {"store", "--label=" + label};
  args.insert(args.end(), item_attributes.begin(), item_attributes.end());
  args.insert(args.end(), {"test-label", label});
  auto out = secret_tool(args, secret);
  ASSERT_TRUE(out.success()) << out.err;
}

// The secret of the one matching item; none when there is none.
inline std::optional<std::string> lookup_item() {
  std::vector<std::string> args = {"lookup"};
  args.insert(args.end(), item_attributes.begin(), item_attributes.end());
  auto out = secret_tool(args);
  if (!out.success()) return std::nullopt;
  return out.out;
}

// "attribute.NAME = value" lines of every matching item.
inline std::string search_items() {
  std::vector<std::string> args = {"search", "--all"};
  args.insert(args.end(), item_attributes.begin(), item_attributes.end());
  auto out = secret_tool(args);
  return out.out + out.err;
}

inline int item_count() {
  const std::string text = search_items();
  int n = 0;
  for (std::size_t at = 0; (at = text.find("attribute.username = master_key", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

} // namespace velk_test
