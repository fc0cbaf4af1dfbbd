// Content-type guess, themed-icon choice and file read of glyphbox.
#include "glyphbox/glyphbox.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

namespace glyphbox {
namespace {

// GTK is not thread-safe: every toolkit call of a look-up runs under this.
std::mutex g_gtk_mutex;
// The default theme, set once at the first look-up that finds one.
GtkIconTheme* g_default_theme = nullptr;

// Serves as both the line printed on stdout and the message of the returned error.
constexpr const char* kNoGtk = "You have to initialize GTK!";

bool valid_utf8(const char* text) { return g_utf8_validate(text, -1, nullptr); }

std::string system_text(int err) { return std::generic_category().message(err); }

} // namespace

std::string_view kind_name(InnerError kind) {
  switch (kind) {
    case InnerError::IoError:
      return "IoError";
    case InnerError::Utf8Error:
      return "Utf8Error";
    case InnerError::GtkInitError:
      return "GtkInitError";
  }
  // Reached only by a value outside the enumeration.
  return "IoError";
}

std::string Error::diagnostic() const {
  return "(" + message + ", (Error type: " + std::string(kind_name(kind)) + ")";
}

// Holds the GTK lock from the type guess to the copied path. Every exit after the guess has to
// release the icon or icon info it still holds.
std::expected<std::string, Error> get_icon_as_file(std::string_view path, std::int32_t size) {
  // GLib would read the name only up to the NUL and guess from a shortened one.
  if (path.find('\0') != std::string_view::npos)
    throw std::invalid_argument("the path contains a NUL character");
  const std::string name(path);

  std::lock_guard lock(g_gtk_mutex);
  gchar* content_type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  GIcon* icon = g_content_type_get_icon(content_type);
  g_free(content_type);

  // A failed attempt leaves the pointer null, so a later call tries again once a display exists.
  if (!g_default_theme) {
    // gtk_icon_theme_get_default() needs a default screen; without one GTK
    // was never initialised for a display.
    if (!gdk_screen_get_default()) {
      std::puts(kNoGtk);
      std::fflush(stdout);
      g_object_unref(icon);
      return std::unexpected(Error{kNoGtk, InnerError::GtkInitError});
    }
    // GTK owns the default theme; the extra reference keeps the pointer valid for later calls and
    // is not given back.
    g_default_theme = GTK_ICON_THEME(g_object_ref(gtk_icon_theme_get_default()));
  }

  // An icon that is not themed has no names to look up and ends in the same error as a theme
  // without a match.
  const gchar* const* names = G_IS_THEMED_ICON(icon) ? g_themed_icon_get_names(G_THEMED_ICON(icon)) : nullptr;
  GtkIconInfo* info = names ? gtk_icon_theme_choose_icon(g_default_theme, const_cast<const gchar**>(names),
                                                         size, GTK_ICON_LOOKUP_NO_SVG)
                            : nullptr;
  // The names belong to the icon, so it is released only after the theme has been searched.
  g_object_unref(icon);
  if (!info) return std::unexpected(Error{"the icon theme has no icon for " + name, InnerError::IoError});
  const gchar* file = gtk_icon_info_get_filename(info);
  if (!file) {
    g_object_unref(info);
    return std::unexpected(Error{"the chosen icon has no file", InnerError::IoError});
  }
  if (!valid_utf8(file)) {
    g_object_unref(info);
    return std::unexpected(Error{"invalid utf-8 sequence in the icon file name", InnerError::Utf8Error});
  }
  // The file name belongs to info, so it is copied before info is released.
  std::string result = file;
  g_object_unref(info);
  return result;
}

// The GTK lock is already released when the file is read, so slow reads do not block other
// look-ups.
std::expected<std::vector<std::uint8_t>, Error> get_icon(std::string_view path, std::int32_t size) {
  auto file = get_icon_as_file(path, size);
  if (!file) return std::unexpected(file.error());
  std::FILE* in = std::fopen(file->c_str(), "rb");
  if (!in) return std::unexpected(Error{system_text(errno), InnerError::IoError});
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) {
    // Saved first, because fclose() may change errno.
    int err = errno;
    std::fclose(in);
    return std::unexpected(Error{system_text(err), InnerError::IoError});
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  // An empty file skips the read and returns an empty vector, not an error.
  std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), in);
  const bool failed = std::ferror(in) || got != bytes.size();
  int err = errno;
  std::fclose(in);
  // A file that shrank after stat() gives a short read, which need not set errno; EIO then
  // supplies the text.
  if (failed) return std::unexpected(Error{system_text(err ? err : EIO), InnerError::IoError});
  return bytes;
}

} // namespace glyphbox
