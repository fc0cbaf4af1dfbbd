// glyphbox: the desktop icon theme's picture for a kind of file.
//
// Given a path or a bare file name, guess the content type from the name
// alone (the file need not exist), ask GTK's default icon theme for that
// type's icon at a size, never choosing an SVG, and answer the icon file's
// path or bytes. The default theme is fetched once per process; GTK calls
// are serialised, so look-ups may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace glyphbox {

enum class InnerError {
  IoError,      // a file operation failed (system error text in the message)
  Utf8Error,    // the icon's file name is not valid UTF-8
  GtkInitError, // GTK has no default icon theme (no display)
};

struct Error {
  std::string message;
  InnerError kind;

  // "(" message ", (Error type: " kind ")" — two parentheses opened, one closed.
  std::string diagnostic() const;
};

std::string_view kind_name(InnerError kind);

// The path of the chosen icon file. Throws std::invalid_argument for a path
// that contains a NUL character (it cannot be handed to GIO).
std::expected<std::string, Error> get_icon_as_file(std::string_view path, std::int32_t size);

// The bytes of the chosen icon file.
std::expected<std::vector<std::uint8_t>, Error> get_icon(std::string_view path, std::int32_t size);

} // namespace glyphbox
