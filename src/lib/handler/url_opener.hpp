// Opening an address in the user's default handler (browser, mail program).
//
// The window shell implements it (GIO's default-handler launch); library
// code such as the Google sign-in reaches it through the application handle
// and learns whether the launch failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velk_lib {

class UrlOpener {
public:
  virtual ~UrlOpener() = default;
  // Opens `url` with the system's default handler for its scheme. Fails
  // with an English text when the address is refused or nothing could open it.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

} // namespace velk_lib
