// glyphbox against a real icon theme under Xvfb: the PNG is chosen over the
// SVG, its bytes come back as on disk, and the file named is never opened.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "../main/harness.hpp"
#include "glyphbox/glyphbox.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using glyphbox::InnerError;

// An icon theme of the test's own in $XDG_DATA_HOME/icons, made the default
// theme, with the PDF icon as both SVG and PNG: the PNG must be chosen.
TEST(GlyphboxWithDisplay, PicksThePngForTheContentTypeNeverTheSvg) {
  velk_test::Xvfb x;
  velk_test::TempDir data;
  const fs::path theme = data.path() / "icons/VelkTest";
  fs::create_directories(theme / "scalable/mimetypes");
  fs::create_directories(theme / "64x64/mimetypes");
  std::ofstream(theme / "index.theme")
      << "[Icon Theme]\nName=VelkTest\nInherits=hicolor\nDirectories=scalable/mimetypes,64x64/mimetypes\n\n"
         "[scalable/mimetypes]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=MimeTypes\n\n"
         "[64x64/mimetypes]\nSize=64\nType=Fixed\nContext=MimeTypes\n";
  std::ofstream(theme / "scalable/mimetypes/application-pdf.svg")
      << "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'/>";
  {
    // A real 64x64 PNG written by gdk-pixbuf.
    GdkPixbuf* px = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(px, 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(px, (theme / "64x64/mimetypes/application-pdf.png").c_str(), "png", nullptr,
                                nullptr));
    g_object_unref(px);
  }
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_object_set(gtk_settings_get_default(), "gtk-icon-theme-name", "VelkTest", nullptr);

  auto file = glyphbox::get_icon_as_file("report.pdf", 64);
  ASSERT_TRUE(file) << file.error().diagnostic();
  EXPECT_EQ(*file, (theme / "64x64/mimetypes/application-pdf.png").string());
  // The file does not exist and is never opened; only its name counts.
  EXPECT_FALSE(fs::exists("report.pdf"));

  auto bytes = glyphbox::get_icon("/no/such/folder/report.pdf", 64);
  ASSERT_TRUE(bytes) << bytes.error().diagnostic();
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(*bytes, on_disk);
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ((*bytes)[1], 'P');

  // Other kinds of file still get an icon, never an SVG one.
  for (const char* name : {"notes.txt", "photo.jpeg", "archive.tar.gz", "noextension"}) {
    auto other = glyphbox::get_icon_as_file(name, 48);
    if (other)
      EXPECT_FALSE(other->ends_with(".svg")) << name << " " << *other;
    else
      EXPECT_NE(other.error().kind, InnerError::GtkInitError) << name;
  }
}

} // namespace
