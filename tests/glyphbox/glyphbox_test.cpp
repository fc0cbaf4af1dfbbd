// glyphbox without a display: the error forms and the missing-theme text.
#include <cstdlib>

#include <gtest/gtest.h>

#include "glyphbox/glyphbox.hpp"

namespace {

namespace fs = std::filesystem;
using glyphbox::Error;
using glyphbox::InnerError;

// Pins down the exact wording of glyphbox errors and how lookups fail when no icon can be found.
// The first two tests run in the test process; the last one needs a process in which GTK has not
// been started, so it does its work in a child and reports through the exit code.
TEST(Glyphbox, DiagnosticFormOpensTwoParenthesesAndClosesOne) {
  EXPECT_EQ((Error{"You have to initialize GTK!", InnerError::GtkInitError}).diagnostic(),
            "(You have to initialize GTK!, (Error type: GtkInitError)");
  EXPECT_EQ((Error{"No such file or directory", InnerError::IoError}).diagnostic(),
            "(No such file or directory, (Error type: IoError)");
  EXPECT_EQ((Error{"bad", InnerError::Utf8Error}).diagnostic(), "(bad, (Error type: Utf8Error)");
}

TEST(Glyphbox, APathWithANulCannotBeLookedUp) {
  // The length 6 is given because a plain literal would end at the NUL and pass only "a".
  EXPECT_THROW((void)glyphbox::get_icon(std::string("a\0.pdf", 6), 64), std::invalid_argument);
}

// Runs in a child process: GTK must never have seen a display there.
TEST(GlyphboxWithoutDisplay, EveryCallFailsWithTheMissingThemeText) {
  // The unset variables and GTK's state stay in the child; the parent sees only exit code 0 or 1.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        testing::internal::CaptureStdout();
        auto first = glyphbox::get_icon("report.pdf", 64);
        auto second = glyphbox::get_icon_as_file("report.pdf", 64);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool ok =
            !first && !second &&
            first.error().diagnostic() == "(You have to initialize GTK!, (Error type: GtkInitError)" &&
            second.error().kind == InnerError::GtkInitError &&
            out == "You have to initialize GTK!\nYou have to initialize GTK!\n";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
